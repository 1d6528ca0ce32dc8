#pragma once
// A reader-writer lock that serves waiters strictly in arrival order: a waiting
// exclusive request holds back every shared request that arrives after it, so
// a stream of readers can never starve a writer (std::shared_mutex promises no
// such order on glibc). Waiting blocks the calling thread. Either type may
// carry a rank (lock_rank.hpp), checked whenever a hold is taken.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <utility>

#include "common/lock_rank.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("mutex") FairRwLock {
 public:
  FairRwLock() = default;
  explicit FairRwLock(const LockRank& rank) : rank_(&rank) {}
  FairRwLock(const FairRwLock&) = delete;
  FairRwLock& operator=(const FairRwLock&) = delete;

  void lock() VK_ACQUIRE();
  void unlock() VK_RELEASE();
  // A shared hold taken here must end on the same thread; FairRwLocked's
  // holds may travel.
  void lock_shared() VK_ACQUIRE_SHARED();
  void unlock_shared() VK_RELEASE_SHARED();

  // Requests queued and not yet granted (for tests that need to know a
  // request has arrived).
  [[nodiscard]] std::size_t waiting() const;

 private:
  struct Waiter {
    bool exclusive = false;
    bool granted = false;
    std::condition_variable wake;
  };
  template <class T>
  friend class FairRwLocked;
  // The lock itself, without rank records.
  void acquire(bool exclusive);
  void release(bool exclusive);
  void grant_from_front() VK_REQUIRES(mutex_);

  const LockRank* rank_ = nullptr;
  // Written and read only by the exclusive holder.
  [[no_unique_address]] RankToken writer_rank_;
  mutable Mutex mutex_;
  std::deque<Waiter*> queue_ VK_GUARDED_BY(mutex_);
  std::size_t readers_ VK_GUARDED_BY(mutex_) = 0;
  bool writer_ VK_GUARDED_BY(mutex_) = false;
};

class VK_SCOPED_CAPABILITY FairSharedLock {
 public:
  explicit FairSharedLock(FairRwLock& lock) VK_ACQUIRE_SHARED(lock) : lock_(lock) {
    lock_.lock_shared();
  }
  ~FairSharedLock() VK_RELEASE() { lock_.unlock_shared(); }
  FairSharedLock(const FairSharedLock&) = delete;
  FairSharedLock& operator=(const FairSharedLock&) = delete;

 private:
  FairRwLock& lock_;
};

class VK_SCOPED_CAPABILITY FairExclusiveLock {
 public:
  explicit FairExclusiveLock(FairRwLock& lock) VK_ACQUIRE(lock) : lock_(lock) { lock_.lock(); }
  ~FairExclusiveLock() VK_RELEASE() { lock_.unlock(); }
  FairExclusiveLock(const FairExclusiveLock&) = delete;
  FairExclusiveLock& operator=(const FairExclusiveLock&) = delete;

 private:
  FairRwLock& lock_;
};

// A value reachable only through a hold of its fair reader-writer lock. The
// holds are movable, so a function can take the lock and hand the hold to its
// caller; the lock is released when the hold is destroyed.
template <class T>
class VK_CAPABILITY("mutex") FairRwLocked {
 public:
  class ReadHold {
   public:
    // Hands the hold off: the record ends with the thread that took it.
    ReadHold(ReadHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {
      other.rank_.end();
    }
    ReadHold& operator=(ReadHold&&) = delete;
    ReadHold(const ReadHold&) = delete;
    ~ReadHold() {
      if (owner_ != nullptr) owner_->release_shared();
    }
    const T& operator*() const { return owner_->value_unchecked(); }
    const T* operator->() const { return &owner_->value_unchecked(); }

   private:
    friend class FairRwLocked;
    ReadHold(FairRwLocked& owner, RankToken rank) : owner_(&owner), rank_(std::move(rank)) {}
    FairRwLocked* owner_;
    // Ends after the release, or when the hold is handed off.
    [[no_unique_address]] RankToken rank_;
  };

  class WriteHold {
   public:
    // Hands the hold off: the record ends with the thread that took it.
    WriteHold(WriteHold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {
      other.rank_.end();
    }
    WriteHold& operator=(WriteHold&&) = delete;
    WriteHold(const WriteHold&) = delete;
    ~WriteHold() {
      if (owner_ != nullptr) owner_->release_exclusive();
    }
    T& operator*() const { return owner_->value_unchecked(); }
    T* operator->() const { return &owner_->value_unchecked(); }

   private:
    friend class FairRwLocked;
    WriteHold(FairRwLocked& owner, RankToken rank) : owner_(&owner), rank_(std::move(rank)) {}
    FairRwLocked* owner_;
    [[no_unique_address]] RankToken rank_;
  };

  template <class... Args>
  explicit FairRwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  // A ranked lock; the remaining arguments make the value.
  template <class... Args>
  explicit FairRwLocked(const LockRank& rank, Args&&... args)
      : rank_(&rank), value_(std::forward<Args>(args)...) {}

  // Waits in line for a shared hold.
  [[nodiscard]] ReadHold read() {
    RankToken rank = RankToken::take(rank_, this);
    acquire_shared();
    return ReadHold(*this, std::move(rank));
  }
  // Waits in line for the exclusive hold.
  [[nodiscard]] WriteHold write() {
    RankToken rank = RankToken::take(rank_, this);
    acquire_exclusive();
    return WriteHold(*this, std::move(rank));
  }
  [[nodiscard]] std::size_t waiting() const { return lock_.waiting(); }

 private:
  // The holds prove the lock is taken; the analysis cannot follow a movable
  // hold, so these few lines are exempt.
  void acquire_shared() VK_NO_THREAD_SAFETY_ANALYSIS { lock_.acquire(false); }
  void acquire_exclusive() VK_NO_THREAD_SAFETY_ANALYSIS { lock_.acquire(true); }
  void release_shared() VK_NO_THREAD_SAFETY_ANALYSIS { lock_.release(false); }
  void release_exclusive() VK_NO_THREAD_SAFETY_ANALYSIS { lock_.release(true); }
  T& value_unchecked() VK_NO_THREAD_SAFETY_ANALYSIS { return value_; }

  const LockRank* rank_ = nullptr;
  FairRwLock lock_;
  T value_ VK_GUARDED_BY(lock_);
};

}  // namespace vk
