/*
 * Keeps the lock's state under one short-held mutex. A request is granted at once only if nobody
 * queues and the state allows it; otherwise it sleeps on its own stack-held Waiter. The releasing
 * thread updates the state for those it wakes, so a newcomer cannot slip in between.
 */
#include "common/fair_rw_lock.hpp"

namespace vk {

void FairRwLock::lock() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken rank = RankToken::take(rank_, this);
  acquire(true);
  writer_rank_ = std::move(rank);
}

// The record is moved out before the release, because the next writer may store its own in
// writer_rank_ straight after.
void FairRwLock::unlock() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken rank = std::move(writer_rank_);
  release(true);
}

void FairRwLock::lock_shared() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken::take(rank_, this).keep_on_thread();
  acquire(false);
}

void FairRwLock::unlock_shared() VK_NO_THREAD_SAFETY_ANALYSIS {
  release(false);
  RankToken::end_on_this_thread(rank_, this);
}

void FairRwLock::acquire(bool exclusive) {
  MutexLock guard(mutex_);
  if (queue_.empty()) {
    if (exclusive && readers_ == 0 && !writer_) {
      writer_ = true;
      return;
    }
    if (!exclusive && !writer_) {
      ++readers_;
      return;
    }
  }
  Waiter self;
  self.exclusive = exclusive;
  queue_.push_back(&self);
  guard.wait(self.wake, [&self] { return self.granted; });
}

void FairRwLock::release(bool exclusive) {
  MutexLock guard(mutex_);
  if (exclusive) {
    writer_ = false;
    grant_from_front();
    return;
  }
  --readers_;
  if (readers_ == 0) grant_from_front();
}

std::size_t FairRwLock::waiting() const {
  MutexLock guard(mutex_);
  return queue_.size();
}

void FairRwLock::grant_from_front() {
  // Grants the head of the line, and with a shared head every shared request
  // up to the next exclusive one.
  while (!queue_.empty()) {
    Waiter* next = queue_.front();
    if (next->exclusive) {
      if (readers_ != 0 || writer_) return;
      writer_ = true;
    } else {
      if (writer_) return;
      ++readers_;
    }
    queue_.pop_front();
    next->granted = true;
    // Notified with mutex_ held: the waiter cannot return and destroy its condition variable until
    // the mutex is free.
    next->wake.notify_one();
    if (next->exclusive) return;
  }
}

}  // namespace vk
