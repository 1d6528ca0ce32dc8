#pragma once
// The owned handle of a socket: a descriptor on Linux (UniqueFd), a Winsock
// SOCKET on Windows, which is closed with closesocket rather than
// CloseHandle. The Windows one keeps winsock2.h out of the headers that name
// it.
#ifdef _WIN32
#include <cstdint>
#include <utility>
#else
#include "platform/unique_fd.hpp"
#endif

namespace vk::platform {

#ifdef _WIN32
// A Winsock SOCKET, closed exactly once by its one owner. Move-only.
class SocketHandle {
 public:
  // INVALID_SOCKET, spelled without winsock2.h.
  static constexpr std::uintptr_t kNone = ~std::uintptr_t{0};

  SocketHandle() noexcept = default;
  explicit SocketHandle(std::uintptr_t socket) noexcept : socket_(socket) {}
  SocketHandle(SocketHandle&& other) noexcept : socket_(std::exchange(other.socket_, kNone)) {}
  SocketHandle& operator=(SocketHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.socket_, kNone));
    return *this;
  }
  SocketHandle(const SocketHandle&) = delete;
  SocketHandle& operator=(const SocketHandle&) = delete;
  ~SocketHandle() { reset(); }

  [[nodiscard]] std::uintptr_t get() const noexcept { return socket_; }
  [[nodiscard]] bool valid() const noexcept { return socket_ != kNone; }
  explicit operator bool() const noexcept { return valid(); }
  [[nodiscard]] std::uintptr_t release() noexcept { return std::exchange(socket_, kNone); }
  void reset(std::uintptr_t socket = kNone) noexcept;

 private:
  std::uintptr_t socket_ = kNone;
};
#else
using SocketHandle = UniqueFd;
#endif

}  // namespace vk::platform
