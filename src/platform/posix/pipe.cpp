/*
 * Creates close-on-exec pipes whose ends stay clear of descriptors 0 to 2, and switches
 * descriptors to non-blocking mode.
 */
#include "platform/posix/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vk::platform {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Renumbers a descriptor below 3 to the lowest free number from 3 on.
Expected<void, std::error_code> lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return {};
  const int lifted = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (lifted < 0) return unexpected(last_error());
  // Replaces the low descriptor: a read end at 0 with its write end at 3 moves to 4 or higher.
  fd.reset(lifted);
  return {};
}

}  // namespace

Expected<Pipe, std::error_code> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(last_error());
  // Owned from here on, so a failed lift closes both ends.
  Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
  if (auto lifted = lift_above_stdio(pipe.read_end); !lifted) return unexpected(lifted.error());
  if (auto lifted = lift_above_stdio(pipe.write_end); !lifted) return unexpected(lifted.error());
  return pipe;
}

Expected<void, std::error_code> set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  // Adds to the flags just read, since F_SETFL would otherwise clear O_APPEND and the like.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return unexpected(last_error());
  return {};
}

}  // namespace vk::platform
