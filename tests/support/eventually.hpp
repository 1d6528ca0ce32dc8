#pragma once
// Waiting in a test for something another thread or process makes true.
#include <chrono>
#include <thread>

namespace vk::testing {

// A bound that only a hang reaches, however slow or loaded the machine.
inline constexpr std::chrono::seconds kHangBound{60};

// Checks `condition` until it holds (true) or `bound` has passed (false).
// Between checks it sleeps briefly rather than spinning, so that on a busy
// two-core machine the thread it waits for gets the processor.
template <class Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration bound = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

}  // namespace vk::testing
