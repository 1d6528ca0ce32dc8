#pragma once
// Winsock's process-wide start, and its errors as text.
#include <string>

namespace vk::platform::windows {

// Calls WSAStartup (version 2.2) the first time and never undoes it, as the
// HTTP client's global set-up does: sockets may outlive any one user. The
// error number of a failed start, 0 once started (every later call answers
// the first result). Thread-safe.
[[nodiscard]] int start_winsock_once() noexcept;

// The system's description of a Winsock or Windows error number, with its
// number.
[[nodiscard]] std::string describe_error(unsigned long error);

}  // namespace vk::platform::windows
