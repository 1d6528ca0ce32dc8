/*
 * Reads from a pipe with plain blocking semantics and writes to one under a deadline. The write
 * side makes its descriptor non-blocking, writes until the pipe is full, then polls for room and
 * tries again, so a reader that stalls cannot hold the caller past the deadline.
 */
#include "platform/pipe_io.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/posix/pipe.hpp"
#include "platform/signals.hpp"

namespace vk::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Waits until the pipe can take more or `deadline` passes (false). A closed
// reader also counts as ready: the next write reports it.
bool wait_writable(int fd, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd, POLLOUT, 0};
    // Capped because poll takes an int: a deadline further off than INT_MAX ms, about 24 days,
    // just goes round the loop again.
    const int ready =
        ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

Expected<std::size_t, std::error_code> read_pipe(const OsHandle& pipe, std::span<char> buffer) {
  for (;;) {
    const ssize_t got = ::read(pipe.get(), buffer.data(), buffer.size());
    // Zero means end of file, unless the buffer itself was empty.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return unexpected(last_error());
  }
}

Expected<void, std::error_code> write_pipe_until(const OsHandle& pipe, std::string_view bytes,
                                                 std::chrono::steady_clock::time_point deadline) {
  ignore_sigpipe_once();
  if (auto made = set_nonblocking(pipe.get()); !made) return unexpected(made.error());
  const int fd = pipe.get();
  std::size_t written = 0;
  // On failure the caller is not told how much was written, so part of the bytes may already be in
  // the pipe.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return unexpected(std::make_error_code(std::errc::io_error));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return unexpected(last_error());
    // The deadline is looked at only when the pipe is full; one already past still lets through
    // whatever fits.
    if (!wait_writable(fd, deadline)) return unexpected(std::make_error_code(std::errc::timed_out));
  }
  return {};
}

}  // namespace vk::platform
