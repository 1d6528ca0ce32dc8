#pragma once
// A mutex that serves waiters strictly in arrival order (a ticket lock). A
// release wakes the next waiter only, so a hand-off costs the same with one
// waiter or hundreds. It lives with the platform because how a waiter sleeps
// depends on the system's standard library.
// Waiting blocks the calling thread. Either type may carry a rank
// (lock_rank.hpp), checked whenever the mutex is taken.
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

#include "common/lock_rank.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk::platform {

class VK_CAPABILITY("mutex") FifoMutex {
 public:
  FifoMutex() = default;
  explicit FifoMutex(const LockRank& rank) : rank_(&rank) {}
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock() VK_ACQUIRE();
  void unlock() VK_RELEASE();
  bool try_lock() VK_TRY_ACQUIRE(true);

  // Requests queued behind the holder (for tests).
  [[nodiscard]] std::uint64_t waiting() const;

 private:
  template <class T>
  friend class FifoLocked;

  // The mutex itself, without rank records.
  void acquire();
  void release();
  bool try_acquire();

  const LockRank* rank_ = nullptr;
  // Written and read only by the holder.
  [[no_unique_address]] RankToken holder_rank_;
  // A waiting thread, woken alone when its ticket comes: the release takes
  // it out of the line and grants it the mutex, so the woken thread need not
  // take `mutex_` again. Shared, so that a release can wake it after letting
  // go of `mutex_` while the waiter may already have left. How it sleeps
  // depends on the standard library's atomic wait (fifo_mutex.cpp).
  struct Waiter;

  mutable Mutex mutex_;
  // The waiters in ticket order.
  std::deque<std::shared_ptr<Waiter>> line_ VK_GUARDED_BY(mutex_);
  std::uint64_t next_ticket_ VK_GUARDED_BY(mutex_) = 0;
  std::uint64_t serving_ VK_GUARDED_BY(mutex_) = 0;
};

class VK_SCOPED_CAPABILITY FifoMutexLock {
 public:
  explicit FifoMutexLock(FifoMutex& mutex) VK_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~FifoMutexLock() VK_RELEASE() { mutex_.unlock(); }
  FifoMutexLock(const FifoMutexLock&) = delete;
  FifoMutexLock& operator=(const FifoMutexLock&) = delete;

 private:
  FifoMutex& mutex_;
};

// A value reachable only through a hold of its FIFO mutex; the hold is
// movable and releases the mutex when destroyed.
template <class T>
class VK_CAPABILITY("mutex") FifoLocked {
 public:
  class Hold {
   public:
    // Hands the hold off: the record ends with the thread that took it.
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {
      other.rank_.end();
    }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->release();
    }
    T& operator*() const { return owner_->value_unchecked(); }
    T* operator->() const { return &owner_->value_unchecked(); }

   private:
    friend class FifoLocked;
    Hold(FifoLocked& owner, RankToken rank) : owner_(&owner), rank_(std::move(rank)) {}
    FifoLocked* owner_;
    // Ends after the release, or when the hold is handed off.
    [[no_unique_address]] RankToken rank_;
  };

  template <class... Args>
  explicit FifoLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  // A ranked mutex; the remaining arguments make the value.
  template <class... Args>
  explicit FifoLocked(const LockRank& rank, Args&&... args)
      : rank_(&rank), value_(std::forward<Args>(args)...) {}

  // Waits in line for the hold.
  [[nodiscard]] Hold lock() {
    RankToken rank = RankToken::take(rank_, this);
    acquire();
    return Hold(*this, std::move(rank));
  }
  [[nodiscard]] std::uint64_t waiting() const { return mutex_.waiting(); }

 private:
  // The hold proves the mutex is taken; the analysis cannot follow a movable
  // hold, so these lines are exempt.
  void acquire() VK_NO_THREAD_SAFETY_ANALYSIS { mutex_.acquire(); }
  void release() VK_NO_THREAD_SAFETY_ANALYSIS { mutex_.release(); }
  T& value_unchecked() VK_NO_THREAD_SAFETY_ANALYSIS { return value_; }

  const LockRank* rank_ = nullptr;
  FifoMutex mutex_;
  T value_ VK_GUARDED_BY(mutex_);
};

}  // namespace vk::platform
