#pragma once
// The records of a command the page asks the bridge to pass to the connector:
// the envelope {v, id, type, payload} and the payload of each command type.
// They are only read, to check the command; what reaches the connector is the
// command's own JSON document. Which envelope values and types are allowed is
// judged by the command that forwards it, not here.
//
// Pure and re-entrant. Every refusal is "VK-WA-LOCAL-PROTOCOL"; which rule
// failed is not kept.
#include <cstdint>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "json/value.hpp"
#include "whatsapp/bridge_error.hpp"

namespace vk::whatsapp {

struct RendererCommandEnvelope {
  std::uint64_t v = 0;  // v
  std::string id;       // id
  std::string type;     // type
  json::Value payload;  // payload: any JSON value
};

// The payload of REFRESH and LIST_THREADS.
struct EmptyPayload {
  bool operator==(const EmptyPayload&) const = default;
};

struct GetMessagesPayload {
  std::string thread_id;               // threadId
  std::optional<std::uint64_t> limit;  // limit
  bool operator==(const GetMessagesPayload&) const = default;
};

struct SendMessagePayload {
  std::string thread_id;                   // threadId
  std::string body;                        // body
  std::optional<std::string> reply_to_id;  // replyToId
  bool operator==(const SendMessagePayload&) const = default;
};

// A JSON object with exactly the keys "v" (a JSON integer 0..2^64-1 without
// fraction or exponent), "id" and "type" (strings) and "payload" (any value).
[[nodiscard]] Expected<RendererCommandEnvelope, BridgeError> read_renderer_command_envelope(
    const json::Value& command);

// Payload readers. Each takes a JSON object holding only its record's keys:
// texts as strings, `limit` as an integer 0..2^64-1, every required key
// present; an optional key may be absent but never holds null. An
// EmptyPayload has no key at all, not even one holding null.
[[nodiscard]] Expected<EmptyPayload, BridgeError> read_empty_payload(const json::Value& payload);
[[nodiscard]] Expected<GetMessagesPayload, BridgeError> read_get_messages_payload(
    const json::Value& payload);
[[nodiscard]] Expected<SendMessagePayload, BridgeError> read_send_message_payload(
    const json::Value& payload);

}  // namespace vk::whatsapp
