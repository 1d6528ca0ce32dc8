#pragma once
// A std::mutex that clang's thread-safety analysis understands, and its guard.
#include <condition_variable>
#include <mutex>

#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("mutex") Mutex {
 public:
  void lock() VK_ACQUIRE() { mutex_.lock(); }
  void unlock() VK_RELEASE() { mutex_.unlock(); }
  bool try_lock() VK_TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
};

class VK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VK_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~MutexLock() VK_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // Waits on the condition variable with the mutex held on return.
  void wait(std::condition_variable& cv) { cv.wait(lock_); }
  template <class Predicate>
  void wait(std::condition_variable& cv, Predicate predicate) {
    cv.wait(lock_, predicate);
  }
  template <class TimePoint, class Predicate>
  bool wait_until(std::condition_variable& cv, const TimePoint& deadline, Predicate predicate) {
    return cv.wait_until(lock_, deadline, predicate);
  }
  template <class Duration, class Predicate>
  bool wait_for(std::condition_variable& cv, const Duration& duration, Predicate predicate) {
    return cv.wait_for(lock_, duration, predicate);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vk
