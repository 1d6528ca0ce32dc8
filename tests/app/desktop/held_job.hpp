#pragma once
// A job that holds a command queue's runner until the test lets go, so a
// test can line jobs up behind it.
#include <condition_variable>

#include "app/desktop/store_state.hpp"
#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "support/wait.hpp"

namespace vk::app {

class HeldJob {
 public:
  HeldJob() = default;
  HeldJob(const HeldJob&) = delete;
  HeldJob& operator=(const HeldJob&) = delete;
  ~HeldJob() { release(); }

  // Submits the job to `queue` and waits, within the tests' hang bound, for
  // the runner to enter it; false when it did not. The runner then stays in
  // the job until release(), or for the hang bound at most.
  [[nodiscard]] bool hold(Runtime& runtime, CommandQueue& queue) {
    queue.submit(runtime, [this](JobStart) {
      MutexLock lock(mutex_);
      entered_ = true;
      inside_ = true;
      changed_.notify_all();
      (void)lock.wait_for(changed_, testing::kHangBound,
                          [this]() VK_REQUIRES(mutex_) { return released_; });
      inside_ = false;
      changed_.notify_all();
    });
    return testing::wait_until([this] {
      MutexLock lock(mutex_);
      return entered_;
    });
  }

  // True while the runner is in the job and the test has not let it go: a
  // hold that passed the hang bound is no longer held.
  [[nodiscard]] bool still_held() {
    MutexLock lock(mutex_);
    return inside_ && !released_;
  }

  // Lets the job end and waits, within the hang bound, until the runner has
  // left it, so that this object may go. Idempotent.
  void release() {
    MutexLock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    (void)lock.wait_for(changed_, testing::kHangBound,
                        [this]() VK_REQUIRES(mutex_) { return !inside_; });
  }

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  bool entered_ VK_GUARDED_BY(mutex_) = false;
  bool inside_ VK_GUARDED_BY(mutex_) = false;
  bool released_ VK_GUARDED_BY(mutex_) = false;
};

}  // namespace vk::app
