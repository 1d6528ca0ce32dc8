#include "platform/pidfd.hpp"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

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
  int result = 0;
  do {
    result = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED);
  } while (result != 0 && errno == EINTR);
  if (result != 0) return unexpected(last_error());
  ExitStatus status;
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

}  // namespace vk::platform
