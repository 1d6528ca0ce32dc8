/*
 * Wraps the Linux pidfd calls so that a child process can be opened, signalled, waited for and
 * reaped through a descriptor. A caller opens one while the child is still unreaped, may wait for
 * its exit without consuming it, and then reaps it once to get the exit status. Foreground and
 * background reaping share one waitid loop; the background path drops its errors, the others
 * return errno.
 */
#include "platform/posix/pidfd.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <thread>

namespace vk::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Called through syscall(): glibc 2.36 declares the wrappers in <sys/pidfd.h>
// without C linkage, so C++ cannot link against them.
int pidfd_open(pid_t pid, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, flags));
}

int pidfd_send_signal(int pidfd, int signal, siginfo_t* info, unsigned int flags) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, info, flags));
}

int reap(int pidfd, int options, siginfo_t& info) {
  int result = 0;
  // With WNOHANG, a child that is still running also gives 0, so success does not prove that
  // anything was reaped.
  do {
    result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                      WEXITED | options);
  } while (result != 0 && errno == EINTR);
  return result;
}

}  // namespace

Expected<UniqueFd, std::error_code> open_pidfd(pid_t pid) {
  // pidfd_open() always sets close-on-exec on the new descriptor.
  const int fd = pidfd_open(pid, 0);
  if (fd < 0) return unexpected(last_error());
  return UniqueFd(fd);
}

Expected<void, std::error_code> signal_pidfd(int pidfd, int signal) {
  if (pidfd_send_signal(pidfd, signal, nullptr, 0) != 0) return unexpected(last_error());
  return {};
}

Expected<ExitStatus, std::error_code> reap_pidfd(int pidfd) {
  siginfo_t info{};
  if (reap(pidfd, 0, info) != 0) return unexpected(last_error());
  ExitStatus status;
  // si_status means an exit code in the first case and a signal number in the next two: exit(3)
  // sets code to 3, a SIGKILL sets signal to 9.
  switch (info.si_code) {
    case CLD_EXITED:
      status.code = info.si_status;
      break;
    case CLD_KILLED:
    case CLD_DUMPED:
      status.signal = info.si_status;
      break;
    default:
      break;
  }
  return status;
}

Expected<bool, std::error_code> wait_for_exit(int pidfd, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Rounded up, so 0.4 ms left polls for 1 ms instead of reporting a timeout early. Past the
    // deadline the value is clamped to 0, because a negative timeout would make poll wait forever.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{pidfd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return unexpected(last_error());
  }
}

void reap_in_background(UniqueFd pidfd) noexcept {
  if (!pidfd) return;
  const int fd = pidfd.get();
  // Ownership is given up only after the thread has started. If starting it throws, pidfd still
  // owns the descriptor and closes it on return.
  try {
    std::thread([fd] {
      siginfo_t info{};
      (void)reap(fd, 0, info);
      ::close(fd);
    }).detach();
    (void)pidfd.release();  // the thread owns it now
  } catch (...) {
    // No thread: reap what is already gone rather than block the caller.
    siginfo_t info{};
    (void)reap(fd, WNOHANG, info);
  }
}

}  // namespace vk::platform
