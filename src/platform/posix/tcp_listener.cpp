/*
 * Opens TCP listening sockets and moves bytes over the connections taken from them. A bind call
 * turns a numeric host and port into a listening descriptor, accept takes one connection from it,
 * and that connection then reads and writes through a descriptor of its own. UniqueFd owns each
 * descriptor, so a failed attempt closes its socket on the way out. The listener reports system
 * errors as text, while a connection reports only false or an empty string.
 */
#include "platform/tcp_listener.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace vk::platform {
namespace {

std::string describe(int error) { return std::generic_category().message(error); }

struct AddrInfoFree {
  void operator()(addrinfo* list) const noexcept { ::freeaddrinfo(list); }
};

}  // namespace

bool TcpConnection::set_receive_timeout(std::chrono::milliseconds timeout) noexcept {
  timeval value{};
  // Splits the timeout into whole seconds and leftover microseconds: 1500 ms gives tv_sec 1 and
  // tv_usec 500000. A zero timeout means recv waits without limit.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0;
}

std::string TcpConnection::receive_once(std::size_t max_bytes) {
  std::string bytes(max_bytes, '\0');
  const ssize_t got = ::recv(fd_.get(), bytes.data(), bytes.size(), 0);
  // End of stream, an expired timeout and an error all give an empty string, so callers cannot
  // tell them apart by the result.
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

bool TcpConnection::send_all(std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL turns a
    // vanished peer into an EPIPE failure instead of a SIGPIPE.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

Expected<TcpListener, std::string> TcpListener::bind(std::string_view host, std::uint16_t port,
                                                     int backlog) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Only numeric text is accepted, so "localhost" fails here rather than starting a name lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string port_text = std::to_string(port);
  if (const int status = ::getaddrinfo(host_text.c_str(), port_text.c_str(), &hints, &found);
      status != 0) {
    return unexpected(std::string(status == EAI_SYSTEM ? describe(errno) : ::gai_strerror(status)));
  }
  const std::unique_ptr<addrinfo, AddrInfoFree> list(found);
  int last_error = EADDRNOTAVAIL;
  for (const addrinfo* address = list.get(); address != nullptr; address = address->ai_next) {
    UniqueFd fd(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
    if (!fd) {
      last_error = errno;
      continue;
    }
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd.get(), address->ai_addr, address->ai_addrlen) != 0 ||
        ::listen(fd.get(), backlog) != 0) {
      // Saved before `continue` destroys fd, since closing it may overwrite errno. The last
      // address's error is the one reported.
      last_error = errno;
      continue;
    }
    return TcpListener(std::move(fd));
  }
  return unexpected(describe(last_error));
}

Expected<void, std::string> TcpListener::set_nonblocking() noexcept {
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // Adds O_NONBLOCK to the flags just read, because F_SETFL replaces the whole set.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return unexpected(describe(errno));
  }
  return {};
}

Expected<std::optional<TcpConnection>, std::string> TcpListener::accept() {
  // accept4 does not pass the listener's O_NONBLOCK on: the connection blocks.
  const int fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return std::optional<TcpConnection>(TcpConnection(UniqueFd(fd)));
  const int error = errno;
  // A connection reset before it was taken is gone, not a broken listener.
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) {
    return std::optional<TcpConnection>();
  }
  return unexpected(describe(error));
}

}  // namespace vk::platform
