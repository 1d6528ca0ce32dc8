#pragma once
// What a primary instance was handed, for single-instance tests on either
// platform.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "platform/single_instance.hpp"

namespace vk::testing {

// The requests a primary was handed, for the test thread to wait on.
class LaunchRequests {
 public:
  explicit LaunchRequests(std::chrono::seconds hang_bound) : hang_bound_(hang_bound) {}

  platform::SingleInstance::Callback callback() {
    return [this](platform::LaunchRequest request) {
      std::lock_guard<std::mutex> lock(mutex_);
      seen_.push_back(std::move(request));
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

 private:
  const std::chrono::seconds hang_bound_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::LaunchRequest> seen_;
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
