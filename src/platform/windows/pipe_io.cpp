// Pipe ends on Windows: blocking reads, and overlapped writes that a deadline
// can cut short (an anonymous pipe's synchronous write could not be).
#include "platform/pipe_io.hpp"

#include <windows.h>

#include <algorithm>
#include <cstdint>

#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"

namespace vk::platform {
namespace {

// One chunk at a time, as WriteFile takes a 32-bit count.
constexpr std::size_t kLargestWrite = 1U << 30;

}  // namespace

Expected<std::size_t, std::error_code> read_pipe(const OsHandle& pipe, std::span<char> buffer) {
  DWORD got = 0;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), kLargestWrite));
  if (ReadFile(pipe.get(), buffer.data(), size, &got, nullptr)) return got;
  const DWORD error = GetLastError();
  if (error == ERROR_BROKEN_PIPE) return 0;
  return unexpected(windows::system_error(error));
}

Expected<void, std::error_code> write_pipe_until(const OsHandle& pipe, std::string_view bytes,
                                                 std::chrono::steady_clock::time_point deadline) {
  windows::UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!event) return unexpected(windows::last_error());
  std::size_t written = 0;
  while (written < bytes.size()) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    const auto size = static_cast<DWORD>(std::min(bytes.size() - written, kLargestWrite));
    if (!WriteFile(pipe.get(), bytes.data() + written, size, nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING) {
      return unexpected(windows::last_error());
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto wait = static_cast<DWORD>(
        std::clamp<std::int64_t>(left.count(), 0, static_cast<std::int64_t>(INFINITE) - 1));
    bool timed_out = false;
    if (WaitForSingleObject(event.get(), wait) != WAIT_OBJECT_0) {
      // Whatever it had written by now stays written; the rest never will be.
      CancelIoEx(pipe.get(), &overlapped);
      timed_out = true;
    }
    DWORD took = 0;
    const BOOL done = GetOverlappedResult(pipe.get(), &overlapped, &took, TRUE);
    const DWORD error = done ? ERROR_SUCCESS : GetLastError();
    written += took;
    if (done && written == bytes.size()) break;
    if (timed_out || error == ERROR_OPERATION_ABORTED) {
      return unexpected(std::make_error_code(std::errc::timed_out));
    }
    if (!done) return unexpected(windows::system_error(error));
    if (took == 0) return unexpected(std::make_error_code(std::errc::io_error));
  }
  return {};
}

}  // namespace vk::platform
