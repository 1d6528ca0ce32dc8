#include "platform/tcp_probe.hpp"

#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>

#include <algorithm>

#include "platform/socket_handle.hpp"
#include "platform/windows/winsock.hpp"

namespace vk::platform {

bool probe_tcp_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
  if (port == 0 || windows::start_winsock_once() != 0) return false;
  const SocketHandle socket(
      WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket) return false;
  const auto raw = static_cast<SOCKET>(socket.get());
  u_long nonblocking = 1;
  if (ioctlsocket(raw, FIONBIO, &nonblocking) != 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (WSAGetLastError() != WSAEWOULDBLOCK) return false;
  // select rather than WSAPoll, which on older Windows never reports a
  // refused connection. A refusal shows in the exception set.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so less than 1 ms left already counts as
    // expired.
    if (left.count() <= 0) return false;
    const auto wait = std::min<std::int64_t>(left.count(), 60'000);
    // Seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval bound{static_cast<long>(wait / 1000), static_cast<long>((wait % 1000) * 1000)};
    // select overwrites both sets, so each round builds them afresh.
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(raw, &writable);
    FD_SET(raw, &failed);
    const int ready = select(0, nullptr, &writable, &failed, &bound);
    if (ready == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return false;
    }
    // Only this round's wait ended; the deadline check above decides whether to go on.
    if (ready == 0) continue;
    if (FD_ISSET(raw, &failed)) return false;
    break;
  }
  int error = 0;
  int length = sizeof error;
  if (getsockopt(raw, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length) != 0) {
    return false;
  }
  return error == 0;
}

}  // namespace vk::platform
