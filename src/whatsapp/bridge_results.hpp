#pragma once
// The records the WhatsApp commands answer with, and their JSON texts (keys
// in the order given here, compact).
#include <cstdint>
#include <optional>
#include <string>

#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_state.hpp"
#include "whatsapp/connector_state.hpp"

namespace vk::whatsapp {

// A command written to the connector: start, pairing, a forwarded command.
struct BridgeCommandResult {
  bool accepted = true;  // always true; a refused command answers a code
  std::uint64_t bridge_generation = 0;
  std::string request_id;  // the id of the line written
  bool operator==(const BridgeCommandResult&) const = default;
};

// {"accepted":…,"bridgeGeneration":…,"requestId":…}
[[nodiscard]] std::string write_bridge_command_result(const BridgeCommandResult& result);

// A run stopped by the shutdown or erase command.
struct BridgeStopResult {
  std::uint64_t bridge_generation = 0;
  bool graceful = false;  // the tree exited by itself within the wait
  bool erased = false;    // the erase confirmed the session folder gone
  bool operator==(const BridgeStopResult&) const = default;
};

// {"bridgeGeneration":…,"graceful":…,"erased":…}
[[nodiscard]] std::string write_bridge_stop_result(const BridgeStopResult& result);

struct BridgeStatusQr {
  std::string qr;
  std::uint64_t expires_at = 0;
  std::uint64_t event_sequence = 0;
  bool operator==(const BridgeStatusQr&) const = default;
};

// The snapshot `whatsapp_status` reports.
struct BridgeStatus {
  std::uint64_t bridge_generation = 0;
  std::uint64_t last_event_sequence = 0;
  ProcessState process_state = ProcessState::Stopped;
  ConnectorState connector_state = ConnectorState::Disconnected;
  bool handshake_complete = false;
  bool has_local_session = false;
  std::optional<BridgeError> last_error_code;
  std::optional<BridgeStatusQr> current_qr;
  bool operator==(const BridgeStatus&) const = default;
};

// {"supported":true,"bridgeGeneration":…,"lastEventSequence":…,
// "processState":…,"connectorState":…,"handshakeComplete":…,
// "hasLocalSession":…,"lastErrorCode":…|null,
// "currentQr":{"qr":…,"expiresAt":…,"eventSequence":…}|null}
[[nodiscard]] std::string write_bridge_status(const BridgeStatus& status);

}  // namespace vk::whatsapp
