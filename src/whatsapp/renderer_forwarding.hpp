#pragma once
// The body of `whatsapp_send_command`: a command the page asks the bridge to
// pass to the connector. Only the four renderer commands, in exactly their
// expected shape, pass; the accepted value itself (not a rebuilt one) goes to
// the handshaken connector as one line.
#include <cstdint>
#include <string>

#include "common/expected.hpp"
#include "json/value.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// The longest text field of a renderer command, in bytes.
inline constexpr std::size_t kMaxRendererTextBytes = 65'536;
// The largest `limit` of GET_MESSAGES.
inline constexpr std::uint64_t kMaxMessagesLimit = 100;

// Checks `command` in this order and gives its envelope id:
//   its compact text is 1 to 1,048,576 bytes (the text the bridge would
//   write, not what the page sent); it reads as an envelope {v, id, type,
//   payload}; `v` is 1; `id` is a protocol identifier; `payload` is an
//   object; `type` is 5 to 20 bytes; and the type is REFRESH or LIST_THREADS
//   (empty payload), GET_MESSAGES (threadId 1..65,536 bytes, limit 1..100
//   when present) or SEND_MESSAGE (threadId, body, and replyToId when
//   present, 1..65,536 bytes each). Every other type, the native control and
//   batch types among them, is refused. Every refusal is
//   "VK-WA-LOCAL-PROTOCOL". Pure.
[[nodiscard]] Expected<std::string, BridgeError> check_renderer_command(const json::Value& command);

// Checks `command`, then writes it as one line to the standard input of
// `bridge`'s running, handshaken connector, with the generation checked
// again under `writer`. Answers {true, generation, the envelope's id}, or:
//   "VK-WA-LOCAL-PROTOCOL" a check failed; nothing written;
//   "VK-WA-LOCAL-OFFLINE"  the connector is not running, has no handshake,
//                          or was replaced; nothing written, nothing changed;
//   a write's code         no standard input stored, the write failed or
//                          timed out, or the handle could not go back: the
//                          run is then failed (`fail_bridge`).
// Holds `writer` for the write (at most the host's write bound); to be
// called with no bridge lock held, on a thread that may block.
[[nodiscard]] Expected<BridgeCommandResult, BridgeError> forward_renderer_command(
    WhatsAppBridgeState& bridge, const BridgeHost& host, const json::Value& command)
    VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
