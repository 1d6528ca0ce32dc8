#pragma once
// A std::mutex that clang's thread-safety analysis understands, and its guard.
// It may carry a rank (lock_rank.hpp); a ranked mutex is checked against the
// lock order whenever it is taken, through the guard or directly.
#include <condition_variable>
#include <mutex>

#include "common/lock_rank.hpp"
#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  explicit Mutex(const LockRank& rank) : rank_(&rank) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() VK_ACQUIRE() {
    RankToken token = RankToken::take(rank_, this);
    mutex_.lock();
    held_ = std::move(token);
  }
  void unlock() VK_RELEASE() {
    RankToken token = std::move(held_);
    mutex_.unlock();
  }
  bool try_lock() VK_TRY_ACQUIRE(true) {
    RankToken token = RankToken::take(rank_, this);
    if (!mutex_.try_lock()) return false;
    held_ = std::move(token);
    return true;
  }
  // For condition variables that need the std::mutex itself; waiting on it
  // keeps the rank record, as the thread still holds the lock when it wakes.
  std::mutex& native() { return mutex_; }

 private:
  std::mutex mutex_;
  const LockRank* rank_ = nullptr;
  // Written and read only by the holder.
  [[no_unique_address]] RankToken held_;
};

class VK_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) VK_ACQUIRE(mutex) : mutex_(mutex), lock_(take(mutex)) {}
  ~MutexLock() VK_RELEASE() {
    lock_.release();
    mutex_.unlock();
  }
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
  // Taken through the Mutex, so that its rank is checked, then adopted.
  static std::unique_lock<std::mutex> take(Mutex& mutex) VK_NO_THREAD_SAFETY_ANALYSIS {
    mutex.lock();
    return std::unique_lock<std::mutex>(mutex.native(), std::adopt_lock);
  }

  Mutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vk
