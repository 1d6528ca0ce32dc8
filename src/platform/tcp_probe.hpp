#pragma once
// Whether anything accepts TCP connections on a loopback port.
#include <chrono>
#include <cstdint>

namespace vk::platform {

// Connects a TCP stream to 127.0.0.1:`port` without blocking and waits at
// most `timeout` for the connection to be made; true when it was. The
// connection is closed at once, nothing sent. Port 0, a refusal, the timeout
// or any socket error gives false. Blocks the calling thread; any thread.
[[nodiscard]] bool probe_tcp_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace vk::platform
