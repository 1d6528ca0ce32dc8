#pragma once
// Where a later start of the program stands, seen from inside the process
// that runs both it and the primary (Linux).
#include <sys/syscall.h>
#include <sys/types.h>

#include "support/processes.hpp"

namespace vk::testing {

// The later start on thread `tid` has sent its request and waits for the
// answer, and the primary's listener, having been woken by that request,
// has handed it on and sleeps again.
inline bool later_start_handed_on(pid_t tid) {
  if (!thread_waits_in(tid, SYS_recvfrom)) return false;
  const auto listeners = threads_named("vk-instance");
  if (listeners.empty()) return false;
  for (const pid_t listener : listeners) {
    if (!thread_sleeps(listener)) return false;
  }
  return true;
}

}  // namespace vk::testing
