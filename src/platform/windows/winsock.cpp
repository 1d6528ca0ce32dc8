/*
 * Holds the Winsock pieces the socket code shares: closing an owned socket, starting the library
 * once for the process, and turning error numbers into text.
 */
#include "platform/windows/winsock.hpp"

#include <winsock2.h>
// windows.h after winsock2.h, which it would otherwise replace with winsock 1.
#include <windows.h>

#include <string>

#include "platform/socket_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {

void SocketHandle::reset(std::uintptr_t socket) noexcept {
  if (valid()) closesocket(static_cast<SOCKET>(socket_));
  socket_ = socket;
}

namespace windows {

int start_winsock_once() noexcept {
  // Initialising a local static runs once even with concurrent callers, and a failed start is kept
  // too, not retried.
  static const int result = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return result;
}

std::string describe_error(unsigned long error) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, so the
  // pointer's own address is passed; LocalFree below releases it.
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string described;
  if (length != 0 && text != nullptr) {
    std::wstring_view message(text, length);
    // The message ends with a line break.
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
      message.remove_suffix(1);
    }
    described = narrow_lossy(message);
  }
  LocalFree(text);
  // A number without a system message still reads usefully, as in "system error (12345)".
  if (described.empty()) described = "system error";
  return described + " (" + std::to_string(error) + ")";
}

}  // namespace windows
}  // namespace vk::platform
