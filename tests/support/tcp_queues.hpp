#pragma once
// The kernel's queues of a TCP connection on 127.0.0.1, as /proc/net/tcp
// shows them (Linux only): lets a test see that what one end wrote has been
// read by the other, with no hook in the code under test.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>

#include "support/processes.hpp"

namespace vk::testing {

struct TcpQueues {
  std::uint64_t unacknowledged = 0;  // written, not yet acknowledged by the peer (or not sent)
  std::uint64_t unread = 0;          // received, not yet read by the socket's owner
};

// The queues of the established socket bound to 127.0.0.1:`local_port` and
// connected to 127.0.0.1:`remote_port`; none when there is no such socket.
inline std::optional<TcpQueues> loopback_tcp_queues(std::uint16_t local_port,
                                                    std::uint16_t remote_port) {
  constexpr unsigned long kEstablished = 1;
  // The addresses appear as the raw network-order word printed in hex.
  const unsigned long loopback = htonl(INADDR_LOOPBACK);
  std::istringstream table(detail::read_proc_file("/proc/net/tcp"));
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    // "sl: LOCAL_ADDR:PORT REM_ADDR:PORT ST TX_QUEUE:RX_QUEUE ...", all hex.
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto hex = [](const std::string& text) { return std::stoul(text, nullptr, 16); };
    const auto local_colon = local.find(':');
    const auto remote_colon = remote.find(':');
    const auto queues_colon = queues.find(':');
    if (local_colon == std::string::npos || remote_colon == std::string::npos ||
        queues_colon == std::string::npos) {
      continue;
    }
    if (hex(state) != kEstablished || hex(local.substr(0, local_colon)) != loopback ||
        hex(local.substr(local_colon + 1)) != local_port ||
        hex(remote.substr(0, remote_colon)) != loopback ||
        hex(remote.substr(remote_colon + 1)) != remote_port) {
      continue;
    }
    return TcpQueues{hex(queues.substr(0, queues_colon)), hex(queues.substr(queues_colon + 1))};
  }
  return std::nullopt;
}

}  // namespace vk::testing
