/*
 * Wraps the pidfd system calls so that one child can be waited for, signalled and reaped; waiting
 * only observes the exit, and the zombie stays until a reaping function collects it.
 */
#include "platform/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>

namespace vk::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

int reap(int pidfd, int options) {
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | options);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

Expected<UniqueFd, std::error_code> open_pidfd(pid_t child) {
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0u));
  if (fd < 0) return unexpected(last_error());
  return UniqueFd(fd);
}

Expected<bool, std::error_code> wait_for_exit(int pidfd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Recomputed after each interruption, so signals cannot stretch the wait; rounding up turns
    // 0.4 ms left into 1, not into a poll that gives up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    // A negative timeout would make poll wait for ever, so a passed deadline becomes 0: one last
    // check.
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return unexpected(last_error());
  }
}

std::error_code signal_child(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u) != 0) return last_error();
  return {};
}

std::error_code reap_child(int pidfd) {
  if (reap(pidfd, 0) != 0) return last_error();
  return {};
}

void reap_in_background(UniqueFd pidfd) noexcept {
  if (!pidfd) return;
  // The thread captures the bare number, and `pidfd` lets go only after the thread has started; if
  // starting throws, `pidfd` still owns the descriptor.
  const int fd = pidfd.get();
  try {
    std::thread([fd] {
      (void)reap(fd, 0);
      ::close(fd);
    }).detach();
    (void)pidfd.release();  // the thread owns it now
  } catch (...) {
    // No thread: reap what is already gone rather than block the caller.
    (void)reap(fd, WNOHANG);
  }
}

}  // namespace vk::platform
