#include "common/fifo_mutex.hpp"

namespace vk {

void FifoMutex::lock() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken rank = RankToken::take(rank_, this);
  acquire();
  holder_rank_ = std::move(rank);
}

void FifoMutex::unlock() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken rank = std::move(holder_rank_);
  release();
}

bool FifoMutex::try_lock() VK_NO_THREAD_SAFETY_ANALYSIS {
  RankToken rank = RankToken::take(rank_, this);
  if (!try_acquire()) return false;
  holder_rank_ = std::move(rank);
  return true;
}

void FifoMutex::acquire() VK_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  if (serving_ == ticket) return;
  auto self = std::make_shared<Waiter>();
  self->ticket = ticket;
  line_.push_back(self);
  while (serving_ != ticket) {
    guard.wait(self->wake);
    if (serving_ != ticket) ++futile_;
  }
  // Every earlier ticket has been served, and each of its waiters has left
  // the front already.
  line_.pop_front();
}

void FifoMutex::release() VK_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<Waiter> next;
  {
    MutexLock guard(mutex_);
    ++serving_;
    if (!line_.empty() && line_.front()->ticket == serving_) next = line_.front();
  }
  // Only the next ticket's waiter is woken. It checks its ticket under
  // `mutex_` before it sleeps, so a wake-up after the unlock is never lost.
  if (next) next->wake.notify_one();
}

bool FifoMutex::try_acquire() VK_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock guard(mutex_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

std::uint64_t FifoMutex::futile_wakeups() const {
  MutexLock guard(mutex_);
  return futile_;
}

std::uint64_t FifoMutex::waiting() const {
  MutexLock guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : queued - 1;
}

}  // namespace vk
