#include "platform/fifo_mutex.hpp"

#include <atomic>
#include <condition_variable>

namespace vk::platform {
namespace {

// The grant a waiter sleeps on until a release hands it the mutex.
// Where the standard library's atomic wait is the kernel's wait on an
// address (libstdc++ on Linux says so with _GLIBCXX_HAVE_PLATFORM_WAIT),
// the woken thread takes no lock at all: a condition variable's waiter must
// retake its mutex, and glibc then marks it contended, one more futex call
// before the new holder could go on. Elsewhere libstdc++ 12 waits on a
// condition variable that unrelated atomics share, after reading the value
// but before taking the lock it sleeps under, and its notify takes no lock:
// a grant made in between is never seen (a waiter slept for good under
// Wine). So there the grant is a flag under a mutex of its own.
class Grant {
 public:
  void give();
  void await();

 private:
#if defined(_GLIBCXX_HAVE_PLATFORM_WAIT)
  std::atomic<std::uint32_t> given_{0};
#else
  Mutex mutex_;
  std::condition_variable changed_;
  bool given_ VK_GUARDED_BY(mutex_) = false;
#endif
};

#if defined(_GLIBCXX_HAVE_PLATFORM_WAIT)
void Grant::give() {
  given_.store(1, std::memory_order_release);
  given_.notify_one();
}

void Grant::await() {
  // The wait returns only once the value has changed: the system's spurious
  // wake-ups are absorbed inside it.
  while (given_.load(std::memory_order_acquire) == 0) given_.wait(0, std::memory_order_acquire);
}
#else
void Grant::give() {
  MutexLock guard(mutex_);
  given_ = true;
  changed_.notify_one();
}

void Grant::await() {
  MutexLock guard(mutex_);
  guard.wait(changed_, [this]() VK_REQUIRES(mutex_) { return given_; });
}
#endif

}  // namespace

struct FifoMutex::Waiter {
  std::uint64_t ticket = 0;
  Grant granted;
};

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
  std::shared_ptr<Waiter> self;
  {
    MutexLock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    if (serving_ == ticket) return;
    self = std::make_shared<Waiter>();
    self->ticket = ticket;
    line_.push_back(self);
  }
  self->granted.await();
}

void FifoMutex::release() VK_NO_THREAD_SAFETY_ANALYSIS {
  std::shared_ptr<Waiter> next;
  {
    MutexLock guard(mutex_);
    ++serving_;
    // Every earlier ticket has been served and has left the line, so the
    // front is the next ticket's waiter if it has queued yet.
    if (!line_.empty() && line_.front()->ticket == serving_) {
      next = std::move(line_.front());
      line_.pop_front();
    }
  }
  // Only the next ticket's waiter is woken. The grant is a value it checks
  // before it sleeps, so a wake-up after the unlock is never lost.
  if (next) next->granted.give();
}

bool FifoMutex::try_acquire() VK_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock guard(mutex_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

std::uint64_t FifoMutex::waiting() const {
  MutexLock guard(mutex_);
  const std::uint64_t queued = next_ticket_ - serving_;
  return queued == 0 ? 0 : queued - 1;
}

}  // namespace vk::platform
