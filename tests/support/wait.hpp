#pragma once
// The bounded waits the tests use instead of sleeps, on every platform.
#include <chrono>
#include <functional>
#include <thread>

#include "support/eventually.hpp"

namespace vk::testing {

// Polls `done` every few milliseconds until it holds or `bound` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace vk::testing
