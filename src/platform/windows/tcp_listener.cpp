#include "platform/tcp_listener.hpp"

#include <winsock2.h>
// After winsock2.h, which must come before windows.h.
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "platform/windows/winsock.hpp"

namespace vk::platform {
namespace {

struct AddrInfoFree {
  void operator()(ADDRINFOW* list) const noexcept { FreeAddrInfoW(list); }
};

std::wstring ascii_wide(std::string_view text) { return {text.begin(), text.end()}; }

SOCKET raw(const SocketHandle& socket) { return static_cast<SOCKET>(socket.get()); }

bool set_blocking(SOCKET socket, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  return ioctlsocket(socket, FIONBIO, &nonblocking) == 0;
}

}  // namespace

bool TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) noexcept {
  // Winsock takes the timeout in milliseconds; 0 would mean none at all.
  const auto millis = static_cast<DWORD>(std::clamp<std::int64_t>(timeout.count(), 1, INT_MAX));
  return setsockopt(raw(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&millis),
                    sizeof millis) == 0;
}

std::string TcpConnection::receive_once(std::size_t max_bytes) {
  std::string bytes(std::min<std::size_t>(max_bytes, INT_MAX), '\0');
  const int got = recv(raw(fd_), bytes.data(), static_cast<int>(bytes.size()), 0);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

bool TcpConnection::send_all(std::string_view bytes) noexcept {
  // Windows has no SIGPIPE: a send to a closed peer just fails.
  while (!bytes.empty()) {
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), INT_MAX));
    const int sent = send(raw(fd_), bytes.data(), chunk, 0);
    if (sent == SOCKET_ERROR) {
      if (WSAGetLastError() == WSAEINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Expected<TcpListener, std::string> TcpListener::bind(std::string_view host, std::uint16_t port,
                                                     int backlog) {
  if (const int started = windows::start_winsock_once(); started != 0) {
    return unexpected(windows::describe_error(static_cast<unsigned long>(started)));
  }
  ADDRINFOW hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  // A host with a NUL would be cut short by the call.
  if (host.find('\0') != std::string_view::npos) {
    return unexpected(windows::describe_error(WSAHOST_NOT_FOUND));
  }
  ADDRINFOW* found = nullptr;
  const std::wstring host_text = ascii_wide(host);
  const std::wstring port_text = std::to_wstring(port);
  if (const int status = GetAddrInfoW(host_text.c_str(), port_text.c_str(), &hints, &found);
      status != 0) {
    return unexpected(windows::describe_error(static_cast<unsigned long>(status)));
  }
  const std::unique_ptr<ADDRINFOW, AddrInfoFree> list(found);
  unsigned long last_error = WSAEADDRNOTAVAIL;
  for (const ADDRINFOW* address = list.get(); address != nullptr; address = address->ai_next) {
    // Not inherited by child processes, as SOCK_CLOEXEC on Linux.
    SocketHandle socket(WSASocketW(address->ai_family, address->ai_socktype, address->ai_protocol,
                                   nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    if (!socket) {
      last_error = static_cast<unsigned long>(WSAGetLastError());
      continue;
    }
    if (::bind(raw(socket), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 ||
        listen(raw(socket), backlog) != 0) {
      last_error = static_cast<unsigned long>(WSAGetLastError());
      continue;
    }
    return TcpListener(std::move(socket));
  }
  return unexpected(windows::describe_error(last_error));
}

Expected<void, std::string> TcpListener::set_nonblocking() noexcept {
  if (!set_blocking(raw(fd_), false)) {
    return unexpected(windows::describe_error(static_cast<unsigned long>(WSAGetLastError())));
  }
  return {};
}

Expected<std::optional<TcpConnection>, std::string> TcpListener::accept() {
  SocketHandle socket(::accept(raw(fd_), nullptr, nullptr));
  if (!socket) {
    const int error = WSAGetLastError();
    // A connection reset before it was taken is gone, not a broken listener.
    if (error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAECONNRESET) {
      return std::optional<TcpConnection>();
    }
    return unexpected(windows::describe_error(static_cast<unsigned long>(error)));
  }
  // An accepted socket takes the listener's non-blocking mode; the contract
  // is a blocking connection. It is not inheritable, as the listener is not.
  if (!set_blocking(raw(socket), true)) {
    return unexpected(windows::describe_error(static_cast<unsigned long>(WSAGetLastError())));
  }
  SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0);
  return std::optional<TcpConnection>(TcpConnection(std::move(socket)));
}

}  // namespace vk::platform
