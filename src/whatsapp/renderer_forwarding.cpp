/*
 * Checks a command from the page and hands it to the running connector as one line. The check
 * works on parsed copies and yields only the id, while the line is encoded from the received
 * value. Forwarding takes `state` twice, first to note the generation and then, under `writer`, to
 * confirm it and take the stdin handle. The write itself runs with `writer` held but `state` free.
 */
#include "whatsapp/renderer_forwarding.hpp"

#include <utility>

#include "json/compact.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_writer.hpp"
#include "whatsapp/protocol_types.hpp"
#include "whatsapp/renderer_command.hpp"

namespace vk::whatsapp {
namespace {

tl::unexpected<BridgeError> protocol_error() { return tl::unexpected(BridgeError(kProtocol)); }
tl::unexpected<BridgeError> offline_error() { return tl::unexpected(BridgeError(kOffline)); }

bool renderer_text(const std::string& text) {
  return !text.empty() && text.size() <= kMaxRendererTextBytes;
}

// A present optional key that holds null is refused before the record is
// read, so null never passes for an absent value.
bool holds_null(const json::Value& payload, const char* key) {
  // Needs an object payload, which check_renderer_command has established before check_payload
  // runs.
  const auto found = payload.find(key);
  return found != payload.end() && found->is_null();
}

Expected<void, BridgeError> check_payload(const std::string& type, const json::Value& payload) {
  if (type == "REFRESH" || type == "LIST_THREADS") {
    if (!read_empty_payload(payload)) return protocol_error();
    return {};
  }
  if (type == "GET_MESSAGES") {
    if (holds_null(payload, "limit")) return protocol_error();
    const auto get = read_get_messages_payload(payload);
    if (!get || !renderer_text(get->thread_id)) return protocol_error();
    // An absent limit skips the range test. When present, 1 and 100 pass, while 0 and 101 are
    // refused.
    if (get->limit && (*get->limit < 1 || *get->limit > kMaxMessagesLimit)) {
      return protocol_error();
    }
    return {};
  }
  if (type == "SEND_MESSAGE") {
    if (holds_null(payload, "replyToId")) return protocol_error();
    const auto send = read_send_message_payload(payload);
    if (!send || !renderer_text(send->thread_id) || !renderer_text(send->body)) {
      return protocol_error();
    }
    // Leaving replyToId out is fine, but an empty string is not a way to say "no reply" and is
    // refused.
    if (send->reply_to_id && !renderer_text(*send->reply_to_id)) return protocol_error();
    return {};
  }
  return protocol_error();
}

}  // namespace

Expected<std::string, BridgeError> check_renderer_command(const json::Value& command) {
  // Measured first, so an oversized command is refused before the envelope reader copies it.
  const auto size = json::compact_json_size(command);
  if (!size || *size == 0 || *size > kMaxConnectorLineJsonBytes) return protocol_error();
  auto envelope = read_renderer_command_envelope(command);
  if (!envelope) return protocol_error();
  if (envelope->v != 1 || !is_protocol_identifier(envelope->id)) return protocol_error();
  if (!envelope->payload.is_object()) return protocol_error();
  // The accepted types are 7 bytes (REFRESH) or 12 bytes (the other three), so this bound refuses
  // nothing that check_payload would take.
  if (envelope->type.size() < 5 || envelope->type.size() > 20) return protocol_error();
  if (auto checked = check_payload(envelope->type, envelope->payload); !checked) {
    return protocol_error();
  }
  return std::move(envelope->id);
}

Expected<BridgeCommandResult, BridgeError> forward_renderer_command(WhatsAppBridgeState& bridge,
                                                                    const BridgeHost& host,
                                                                    const json::Value& command) {
  require_no_bridge_lock("forward_renderer_command");
  auto id = check_renderer_command(command);
  if (!id) return unexpected(std::move(id.error()));

  std::uint64_t generation = 0;
  {
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (run.process_state != ProcessState::Running || !run.hello_seen) return offline_error();
    // Kept so that the later check can tell this run from a replacement; `state` is free again
    // while the line is encoded.
    generation = run.generation;
  }
  // The value as received; the records above only checked it.
  auto line = encode_connector_line(command);
  if (!line) return protocol_error();

  platform::OsHandle handle;
  // Taken before `state`. Waiting here can last as long as another command's write, and the run
  // may change meanwhile, hence the second check below.
  BridgeLock writer(bridge.writer);
  {
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    // A newer run than the one seen above never receives the command.
    if (!takes_commands(run, generation)) return offline_error();
    // Moving the handle out lets the write go on without `state`; until it is put back, the run
    // has no stdin handle stored.
    handle = std::move(run.stdin_handle);
  }
  auto sent = write_line_and_restore_stdin(bridge, host, generation, std::move(handle), *line);
  writer.unlock();
  if (!sent) {
    // Runs with both locks released, and before the error is moved into the result on the next
    // line.
    fail_bridge(bridge, host, generation, sent.error());
    return unexpected(std::move(sent.error()));
  }
  return BridgeCommandResult{true, generation, std::move(*id)};
}

}  // namespace vk::whatsapp
