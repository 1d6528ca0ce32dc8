#pragma once
// A TCP listener and its accepted connections, for the one-shot loopback
// listeners of the shell. Move-only; each closes its socket on destruction.
// A listener and a connection are used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "platform/socket_handle.hpp"

namespace vk::platform {

// One accepted connection.
class TcpConnection {
 public:
  explicit TcpConnection(SocketHandle socket) noexcept : fd_(std::move(socket)) {}

  // Bounds every later receive; false when the option could not be set.
  bool set_receive_timeout(std::chrono::milliseconds timeout) noexcept;
  // One receive of at most `max_bytes`, blocking until data, the peer's end,
  // the receive timeout or an error. The bytes read; empty for the last three.
  [[nodiscard]] std::string receive_once(std::size_t max_bytes);
  // Sends all of `bytes`, going on after partial and interrupted sends; stops
  // at any other error and answers false. Never raises SIGPIPE.
  bool send_all(std::string_view bytes) noexcept;

 private:
  SocketHandle fd_;
};

class TcpListener {
 public:
  // Resolves the numeric `host` with `port`, and for each address in turn
  // makes a stream socket of its family, binds it and listens with `backlog`;
  // the first that succeeds is kept. SO_REUSEADDR is set so that connections
  // of an earlier listener still in TIME_WAIT do not block the port (Linux
  // still refuses a second listener on it); SO_REUSEPORT, which would let
  // another process share the port, is never set. On Windows no option is
  // set: its SO_REUSEADDR would let another socket take the port over, and
  // connections in TIME_WAIT do not block a new listener there. Error: the
  // description of the last failure.
  [[nodiscard]] static Expected<TcpListener, std::string> bind(std::string_view host,
                                                               std::uint16_t port, int backlog);

  // Puts the socket into non-blocking mode; the error's description.
  [[nodiscard]] Expected<void, std::string> set_nonblocking() noexcept;
  // Takes a waiting connection (blocking mode, close-on-exec). None when no
  // connection is waiting, when the call was interrupted, or when the one
  // waiting was aborted by its peer before it was taken; the error's
  // description for any other failure.
  [[nodiscard]] Expected<std::optional<TcpConnection>, std::string> accept();

 private:
  explicit TcpListener(SocketHandle socket) noexcept : fd_(std::move(socket)) {}
  SocketHandle fd_;
};

}  // namespace vk::platform
