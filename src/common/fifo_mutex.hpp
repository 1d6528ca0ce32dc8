#pragma once
// A mutex that serves waiters strictly in arrival order (a ticket lock).
// Waiting blocks the calling thread.
#include <condition_variable>
#include <cstdint>
#include <utility>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("mutex") FifoMutex {
 public:
  FifoMutex() = default;
  FifoMutex(const FifoMutex&) = delete;
  FifoMutex& operator=(const FifoMutex&) = delete;

  void lock() VK_ACQUIRE();
  void unlock() VK_RELEASE();
  bool try_lock() VK_TRY_ACQUIRE(true);

  // Requests queued behind the holder (for tests).
  [[nodiscard]] std::uint64_t waiting() const;

 private:
  mutable Mutex mutex_;
  std::condition_variable turn_;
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
    Hold(Hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (owner_ != nullptr) owner_->release();
    }
    T& operator*() const { return owner_->value_unchecked(); }
    T* operator->() const { return &owner_->value_unchecked(); }

   private:
    friend class FifoLocked;
    explicit Hold(FifoLocked& owner) : owner_(&owner) {}
    FifoLocked* owner_;
  };

  template <class... Args>
  explicit FifoLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits in line for the hold.
  [[nodiscard]] Hold lock() {
    acquire();
    return Hold(*this);
  }
  [[nodiscard]] std::uint64_t waiting() const { return mutex_.waiting(); }

 private:
  // The hold proves the mutex is taken; the analysis cannot follow a movable
  // hold, so these lines are exempt.
  void acquire() VK_NO_THREAD_SAFETY_ANALYSIS { mutex_.lock(); }
  void release() VK_NO_THREAD_SAFETY_ANALYSIS { mutex_.unlock(); }
  T& value_unchecked() VK_NO_THREAD_SAFETY_ANALYSIS { return value_; }

  FifoMutex mutex_;
  T value_ VK_GUARDED_BY(mutex_);
};

}  // namespace vk
