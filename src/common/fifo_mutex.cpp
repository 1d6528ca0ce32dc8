#include "common/fifo_mutex.hpp"

namespace vk {

void FifoMutex::lock() VK_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock guard(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  guard.wait(turn_, [&]() VK_NO_THREAD_SAFETY_ANALYSIS { return serving_ == ticket; });
}

void FifoMutex::unlock() VK_NO_THREAD_SAFETY_ANALYSIS {
  MutexLock guard(mutex_);
  ++serving_;
  turn_.notify_all();
}

bool FifoMutex::try_lock() VK_NO_THREAD_SAFETY_ANALYSIS {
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

}  // namespace vk
