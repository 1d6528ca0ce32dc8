#include "common/job_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.hpp"

namespace vk {
namespace {

// Jobs that stay in their body until the gate opens, recording the order in
// which they began and the most that were ever inside at once.
class Gate {
 public:
  JobQueue::Job job(int id) {
    return [this, id](JobStart start) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!start) {
        refused_.push_back(id);
        return;
      }
      began_.push_back(id);
      most_inside_ = std::max(most_inside_, ++inside_);
      changed_.notify_all();
      changed_.wait_for(lock, vk::testing::kHangBound, [this] { return open_; });
      --inside_;
      ++ended_;
      changed_.notify_all();
    };
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_inside(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, vk::testing::kHangBound, [&] { return inside_ == count; });
  }
  bool wait_ended(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, vk::testing::kHangBound, [&] { return ended_ == count; });
  }
  std::vector<int> began() {
    std::lock_guard<std::mutex> lock(mutex_);
    return began_;
  }
  std::vector<int> refused() {
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
  }
  std::size_t most_inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t inside_ = 0;
  std::size_t most_inside_ = 0;
  std::size_t ended_ = 0;
  std::vector<int> began_;
  std::vector<int> refused_;
};

// A burst of jobs that all wait for the same thing holds `width` threads, not
// one each: the rest wait in the queue and begin in the order submitted.
TEST(JobQueue, ABurstHoldsNoMoreRunnersThanItsWidthAndBeginsInOrder) {
  for (const std::size_t width : {std::size_t{1}, std::size_t{3}}) {
    SCOPED_TRACE(width);
    Runtime runtime;
    JobQueue queue(width);
    Gate gate;
    constexpr int kJobs = 40;
    for (int i = 0; i < kJobs; ++i) queue.submit(runtime, gate.job(i));
    ASSERT_TRUE(gate.wait_inside(width));
    EXPECT_EQ(queue.runners(), width);
    EXPECT_LE(runtime.worker_threads(), width);
    gate.open();
    ASSERT_TRUE(gate.wait_ended(kJobs));
    EXPECT_EQ(gate.most_inside(), width);
    // While the gate held them, exactly the first `width` jobs had begun:
    // runners take jobs in order. Among several runners, which of two jobs
    // taken one after the other begins first is the scheduler's choice, so
    // the whole order is asked only of a single runner.
    auto began = gate.began();
    ASSERT_EQ(began.size(), static_cast<std::size_t>(kJobs));
    std::vector<int> first(began.begin(), began.begin() + static_cast<long>(width));
    std::sort(first.begin(), first.end());
    std::vector<int> expected(width);
    for (std::size_t i = 0; i < width; ++i) expected[i] = static_cast<int>(i);
    EXPECT_EQ(first, expected);
    if (width == 1) {
      std::vector<int> all(kJobs);
      for (int i = 0; i < kJobs; ++i) all[i] = i;
      EXPECT_EQ(began, all);
    }
    EXPECT_TRUE(vk::testing::wait_until([&] { return queue.runners() == 0; }));
  }
}

// Closed for the exit: the jobs inside run on; those waiting are told at
// once, on the closing thread, and never begin; so is every later one.
TEST(JobQueue, ClosingTellsEveryJobNotYetBegunAndLetsTheRunningOnesEnd) {
  Runtime runtime;
  JobQueue queue(2);
  Gate gate;
  for (int i = 0; i < 5; ++i) queue.submit(runtime, gate.job(i));
  ASSERT_TRUE(gate.wait_inside(2));
  queue.close();
  EXPECT_EQ(gate.refused(), (std::vector<int>{2, 3, 4}));
  queue.submit(runtime, gate.job(5));
  EXPECT_EQ(gate.refused(), (std::vector<int>{2, 3, 4, 5}));
  gate.open();
  ASSERT_TRUE(gate.wait_ended(2));
  EXPECT_EQ(gate.began(), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vk
