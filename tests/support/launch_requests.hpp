#pragma once
// What a primary instance was handed, for single-instance tests on either
// platform.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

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

}  // namespace vk::testing
