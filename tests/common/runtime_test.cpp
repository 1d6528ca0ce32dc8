#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include "common/fifo_mutex.hpp"
#include "common/secret_bytes.hpp"

namespace vk {
namespace {

TEST(Runtime, TaskBlockedOnLocksDoNotHoldBackAnUnrelatedTask) {
  FifoMutex held;
  std::atomic<int> finished{0};
  std::promise<void> unrelated;
  // Declared last: its destruction waits for the tasks that use the above.
  Runtime runtime(Runtime::Limits{2, 1024, 64, std::chrono::seconds(10)});
  held.lock();
  for (int i = 0; i < 100; ++i) {
    runtime.spawn([&] {
      FifoMutexLock hold(held);
      ++finished;
    });
  }
  auto done = unrelated.get_future();
  runtime.spawn([&] { unrelated.set_value(); });
  // With a fixed pool the unrelated task would wait for the lock's holder.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(runtime.worker_threads(), 101U);
  held.unlock();
}

TEST(Runtime, RunBlockingHandsBackTheResult) {
  std::promise<int> value;
  std::promise<std::size_t> secret_size;
  std::promise<bool> lost;
  Runtime runtime;
  runtime.spawn([&] {
    auto answer = runtime.run_blocking([] { return 41 + 1; });
    value.set_value(answer ? *answer : -1);
    auto secret = runtime.run_blocking([] { return SecretBytes(32); });  // move-only result
    secret_size.set_value(secret ? secret->size() : 0);
    auto thrown = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
    auto thrown_void = runtime.run_blocking([] { throw std::runtime_error("boom"); });
    lost.set_value(!thrown && !thrown_void);
  });
  EXPECT_EQ(value.get_future().get(), 42);
  EXPECT_EQ(secret_size.get_future().get(), 32U);
  EXPECT_TRUE(lost.get_future().get());
}

TEST(Runtime, AThrowingTaskLeavesTheWorkersServing) {
  std::promise<void> after;
  Runtime runtime(Runtime::Limits{1, 1, 1, std::chrono::seconds(10)});
  runtime.spawn([] { throw std::runtime_error("boom"); });
  auto done = after.get_future();
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, DestructionWaitsForSpawnedTasks) {
  std::atomic<int> finished{0};
  {
    Runtime runtime(Runtime::Limits{1, 4, 4, std::chrono::milliseconds(1)});
    for (int i = 0; i < 20; ++i) {
      runtime.spawn([&] {
        auto blocking = runtime.run_blocking([] { return 1; });
        finished += blocking ? *blocking : 0;
      });
    }
  }
  EXPECT_EQ(finished.load(), 20);
}

}  // namespace
}  // namespace vk
