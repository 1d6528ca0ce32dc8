#pragma once
// Reading and writing the program's own ends of a child's pipes (the ends a
// spawned process tree hands back), on both platforms.
#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "platform/os_handle.hpp"

namespace vk::platform {

// One read from a pipe's read end, blocking until bytes arrive: how many were
// read, 0 once every write end is closed (on Windows a broken pipe counts as
// that end). Interrupted reads (EINTR) are retried; every other failure is
// returned (on Linux EPIPE among them). The caller keeps the handle open and
// reads from one thread at a time.
[[nodiscard]] Expected<std::size_t, std::error_code> read_pipe(const OsHandle& pipe,
                                                               std::span<char> buffer);

// Writes all of `bytes` to a pipe's write end, waiting while the pipe is full
// until `deadline`, and resuming at the first unwritten byte. Errors:
// std::errc::timed_out once the deadline has passed with bytes unwritten; the
// system's error for a closed reader (EPIPE) or any other failure;
// std::errc::io_error for a write that took nothing. Some bytes may have been
// written before a failure. Any thread, one writer at a time.
//
// On Linux the handle is made non-blocking (only its own open file
// description, not the reader's), a full pipe is waited out with poll, and
// SIGPIPE is ignored process-wide first. On Windows the handle must be open
// for overlapped writes, as the standard input of an owned process tree is;
// a write still pending at the deadline is cancelled.
[[nodiscard]] Expected<void, std::error_code> write_pipe_until(
    const OsHandle& pipe, std::string_view bytes, std::chrono::steady_clock::time_point deadline);

}  // namespace vk::platform
