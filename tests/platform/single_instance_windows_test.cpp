// Single instance on Windows: a named mutex and a named pipe, driven by later
// starts in processes of their own (single_instance_child.cpp).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/single_instance.hpp"
#include "support/child_exit.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr const char* kIdentifier = "com.velkor.orvane.test";
// Only a hang exceeds this.
constexpr auto kGenerous = 120s;

class Requests {
 public:
  SingleInstance::Callback callback() {
    return [this](LaunchRequest request) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(request));
      changed_.notify_all();
    };
  }
  bool wait_for(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return seen_.size() >= count; });
  }
  std::vector<LaunchRequest> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<LaunchRequest> seen_;
};

// The exit code of a child, or none when its stream ended without one.
std::optional<int> exit_code(ChildEventStream& events) {
  const auto status = vk::testing::exit_status(events, kGenerous);
  return status ? status->code : std::nullopt;
}

class SingleInstanceWindowsTest : public ::testing::Test {
 protected:
  SingleInstanceConfig config() const {
    return {.identifier = kIdentifier, .runtime_folder = runtime_.path()};
  }
  InstanceClaim claim(const LaunchRequest& launch = {}) {
    return claim_single_instance(config(), launch, requests_.callback());
  }
  StartedChild child(const std::string& mode, const std::vector<std::string>& args = {},
                     const std::optional<std::filesystem::path>& folder = std::nullopt) {
    ChildCommand command(VK_SINGLE_INSTANCE_CHILD);
    command.arg(runtime_.path().string()).arg(kIdentifier).arg(mode);
    for (const auto& argument : args) command.arg(argument);
    if (folder) command.current_dir(*folder);
    auto started = command.start();
    if (!started) {
      ADD_FAILURE() << started.error().message();
      std::abort();
    }
    return std::move(*started);
  }

  TempDir runtime_;
  Requests requests_;
};

TEST_F(SingleInstanceWindowsTest, ALaterStartHandsOverAndThePrimaryHearsItExactlyOnce) {
  auto primary = claim({.working_folder = "C:\\first", .arguments = {"ignored"}});
  ASSERT_EQ(primary.role, InstanceRole::Primary);

  TempDir folder;
  auto later = child("hand-over", {"vk://open?chart=7", "", "two words"}, folder.path());
  EXPECT_EQ(exit_code(*later.events), 0);
  ASSERT_TRUE(requests_.wait_for(1));
  const auto seen = requests_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(std::filesystem::equivalent(seen[0].working_folder, folder.path()));
  EXPECT_EQ(seen[0].arguments, (std::vector<std::string>{"vk://open?chart=7", "", "two words"}));

  // The listener goes on: a second later start, in this process.
  auto second = claim({.working_folder = "C:\\second", .arguments = {"again"}});
  EXPECT_EQ(second.role, InstanceRole::HandedOver);
  ASSERT_TRUE(requests_.wait_for(2));
  EXPECT_EQ(requests_.seen()[1], (LaunchRequest{"C:\\second", {"again"}}));
}

TEST_F(SingleInstanceWindowsTest, AnEndedOrKilledPrimaryLeavesNoClaimBehind) {
  {
    auto primary = claim();
    ASSERT_EQ(primary.role, InstanceRole::Primary);
  }
  auto again = claim();
  EXPECT_EQ(again.role, InstanceRole::Primary);
  again.primary.reset();

  auto other = child("primary");
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (line.empty()) {
    auto next = other.events->next_until(deadline);
    ASSERT_TRUE(next && next->has_value());
    if (auto* out = std::get_if<StdoutLine>(&**next)) line = out->bytes;
  }
  // Written in text mode.
  EXPECT_EQ(line, "primary\r");
  ASSERT_TRUE(other.handle.kill().has_value());
  ASSERT_TRUE(exit_code(*other.events).has_value());
  EXPECT_EQ(claim().role, InstanceRole::Primary);
}

TEST_F(SingleInstanceWindowsTest, AnInvalidIdentifierStartsAlone) {
  for (const std::string identifier : {"", ".", "..", "a/b", "a\\b", "a:b"}) {
    SingleInstanceConfig bad{.identifier = identifier, .runtime_folder = runtime_.path()};
    EXPECT_EQ(claim_single_instance(bad, {}, requests_.callback()).role, InstanceRole::Alone)
        << identifier;
  }
}

TEST(LaunchRequestLength, TellsWhereARequestEndsOnceItCan) {
  const auto whole = encode_launch_request({"C:\\folder", {"one", "", "three"}});
  for (std::size_t size = 0; size < whole.size(); ++size) {
    const auto length =
        detail::launch_request_length(std::span<const std::uint8_t>(whole.data(), size));
    // Either more is needed, or the length is already known to be the whole.
    if (length) {
      EXPECT_EQ(*length, whole.size()) << size;
    }
  }
  EXPECT_EQ(detail::launch_request_length(whole), whole.size());
  // A length beyond the limit is known to be too long from its header.
  std::vector<std::uint8_t> huge = {'V', 'K', 'L', '1', 1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f};
  EXPECT_GT(detail::launch_request_length(huge).value_or(0), kMaxLaunchRequestSize);
}

}  // namespace
}  // namespace vk::platform
