#pragma once
// What a primary instance was handed, for single-instance tests on either
// platform.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/single_instance.hpp"
#include "support/wait.hpp"

namespace vk::testing {

// The requests a primary was handed, for the test thread to wait on. By
// default each is taken as it comes (its sender is handed over at once);
// held, each waits until the test takes it or lets it go.
class LaunchRequests {
 public:
  enum class Taking : std::uint8_t { AtOnce, Held };

  explicit LaunchRequests(std::chrono::seconds hang_bound, Taking taking = Taking::AtOnce)
      : hang_bound_(hang_bound), taking_(taking) {}

  platform::SingleInstance::Callback callback() {
    return [this](platform::PendingLaunch launch) {
      if (taking_ == Taking::AtOnce) {
        EXPECT_TRUE(launch.take());
      }
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(launch.request());
      if (taking_ == Taking::Held) held_.push_back(std::move(launch));
      changed_.notify_all();
    };
  }
  // Waits (bounded only against a hang) until `count` requests arrived.
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, hang_bound_, [&] { return seen_.size() >= count; });
  }
  std::vector<platform::LaunchRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  // Held: takes the `index`th request; whether it still waited.
  bool take(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < held_.size() && held_[index].take();
  }
  // Held: whether the `index`th request still waits.
  bool waiting(std::size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < held_.size() && held_[index].waiting();
  }

 private:
  const std::chrono::seconds hang_bound_;
  const Taking taking_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::LaunchRequest> seen_;
  std::vector<platform::PendingLaunch> held_;
};

// A request whose arguments were too long for the channel carries a leading
// part of them, at least one, and fits the channel.
inline void expect_cut_to_a_leading_part(const platform::LaunchRequest& got,
                                         const std::vector<std::string>& sent) {
  ASSERT_FALSE(got.arguments.empty());
  ASSERT_LT(got.arguments.size(), sent.size());
  EXPECT_EQ(got.arguments,
            std::vector<std::string>(sent.begin(), sent.begin() + got.arguments.size()));
  EXPECT_LE(platform::encode_launch_request(got).size(), platform::kMaxLaunchRequestSize);
}

// What a peer that sent a whole request has been told so far.
enum class Told : std::uint8_t {
  Nothing,  // no answer yet: its start still waits
  Taken,    // the primary took it
  Refused,  // the channel closed without an answer: the sender tries again
};

inline std::ostream& operator<<(std::ostream& out, Told told) {
  switch (told) {
    case Told::Nothing:
      return out << "nothing";
    case Told::Taken:
      return out << "taken";
    case Told::Refused:
      return out << "refused";
  }
  return out;
}

// Every way a primary may settle a request its hearer holds, and what the
// sender is told then: "taken" only once the hearer took it. The back end
// comes in as `send` (a whole request sent; the peer, an owning handle that
// converts to false when the send failed), `told_now(peer)` (without waiting)
// and `told(peer)` (waiting, bounded).
template <typename Send, typename ToldNow, typename ToldWait>
void expect_a_sender_told_taken_only_once_the_hearer_took_it(
    const platform::SingleInstanceConfig& config, const std::string& later_folder,
    std::chrono::milliseconds hang_bound, Send send, ToldNow told_now, ToldWait told) {
  using Peer = decltype(send(platform::LaunchRequest{}));
  using platform::PendingLaunch;
  struct Case {
    const char* name;
    std::function<void(platform::SingleInstance&, std::optional<PendingLaunch>&, Peer&)> decide;
    Told then;
  };
  const std::vector<Case> cases = {
      {"taken", [](auto&, auto& pending, auto&) { EXPECT_TRUE(pending->take()); }, Told::Taken},
      {"let go untaken", [](auto&, auto& pending, auto&) { pending.reset(); }, Told::Refused},
      {"requests refused", [](auto& primary, auto&, auto&) { primary.refuse_requests(); },
       Told::Refused},
      {"channel closed", [](auto& primary, auto&, auto&) { primary.close_channel(); },
       Told::Refused},
      // Nobody is left to tell: the request is refused once the listener
      // sees the sender go.
      {"sender hung up",
       [](auto&, auto& pending, auto& peer) {
         peer = Peer{};
         EXPECT_TRUE(wait_until([&] { return !pending->waiting(); }));
       },
       Told::Nothing},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::condition_variable handed;
    std::optional<PendingLaunch> pending;
    auto patient = config;
    patient.handover_timeout = std::chrono::hours(1);
    auto first = claim_single_instance(patient, {}, [&](PendingLaunch launch) {
      const std::lock_guard<std::mutex> lock(mutex);
      pending.emplace(std::move(launch));
      handed.notify_all();
    });
    ASSERT_EQ(first.role, platform::InstanceRole::Primary);
    Peer peer = send({.working_folder = later_folder, .arguments = {row.name}});
    ASSERT_TRUE(peer);
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(handed.wait_for(lock, hang_bound, [&] { return pending.has_value(); }));
    }
    EXPECT_EQ(pending->request().arguments, std::vector<std::string>{row.name});
    EXPECT_TRUE(pending->waiting());
    EXPECT_EQ(told_now(peer), Told::Nothing);

    row.decide(*first.primary, pending, peer);
    if (peer) {
      EXPECT_EQ(told(peer), row.then);
    }
    if (pending) {
      EXPECT_FALSE(pending->waiting());
      EXPECT_EQ(pending->take(), row.then == Told::Taken);
    }
    peer = Peer{};
    first.primary.reset();
  }
}

}  // namespace vk::testing
