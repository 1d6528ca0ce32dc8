/*
 * Turns commands into numbered JSON lines and writes them to the connector's standard input. The
 * input handle moves out of the run under the state lock, through the blocking write, and back
 * into the run, so the state lock is free while the pipe is slow. The writer lock spans the whole
 * trip and keeps numbers and lines in the same order. A handle that cannot complete the trip is
 * closed by its owner going out of scope, and the caller then fails the generation.
 */
#include "whatsapp/connector_writer.hpp"

#include <utility>

#include "json/compact.hpp"
#include "platform/pipe_io.hpp"
#include "whatsapp/connector_exit.hpp"

namespace vk::whatsapp {
namespace {

BridgeError offline() { return BridgeError(kOffline); }
BridgeError protocol() { return BridgeError(kProtocol); }

}  // namespace

Expected<std::string, BridgeError> next_native_command_id(WhatsAppBridgeState& bridge) {
  require_bridge_state_held("next_native_command_id");
  BridgeRunState& run = bridge.run;
  // Tested before the increment, so the last number given is kMaxSafeInteger itself and the next
  // call is refused with the sequence unchanged.
  if (run.command_sequence > kMaxSafeInteger - 1) return unexpected(protocol());
  run.command_sequence += 1;
  // The generation keeps ids of different runs apart: the first command of generation 2 is
  // native_2_1, and that of generation 3 is native_3_1.
  std::string id = "native_";
  json::append_json_unsigned(id, run.generation);
  id += '_';
  json::append_json_unsigned(id, run.command_sequence);
  return id;
}

Expected<std::string, BridgeError> encode_connector_line(const json::Value& value) {
  // Measured first, so an oversized value is refused without being written.
  const auto size = json::compact_json_size(value);
  // The limit excludes the line feed: a text of exactly 1,048,576 bytes passes and makes a line of
  // 1,048,577.
  if (!size || *size == 0 || *size > kMaxConnectorLineJsonBytes) return unexpected(protocol());
  std::string line;
  line.reserve(*size + 1);
  if (!json::append_compact_json(line, value)) return unexpected(protocol());
  line += '\n';
  return line;
}

// For id native_2_1 and type START the text is
// {"id":"native_2_1","payload":{},"type":"START","v":1}.
Expected<std::string, BridgeError> encode_native_command_line(std::string_view id,
                                                              std::string_view type) {
  json::Value envelope = json::Value::object();
  envelope["id"] = std::string(id);
  envelope["payload"] = json::Value::object();
  envelope["type"] = std::string(type);
  envelope["v"] = 1U;
  return encode_connector_line(envelope);
}

// Owns the handle by value, so each error return closes it as the parameter is destroyed; success
// moves it back to the caller.
Expected<platform::OsHandle, BridgeError> write_connector_line(platform::OsHandle handle,
                                                               std::string_view line,
                                                               std::chrono::milliseconds bound) {
  require_bridge_state_free("write_connector_line");
  const BridgeInstant deadline = BridgeClock::now() + bound;
  if (!handle.valid()) return unexpected(offline());
  if (!platform::write_pipe_until(handle, line, deadline)) return unexpected(offline());
  return handle;
}

Expected<void, BridgeError> restore_connector_stdin(WhatsAppBridgeState& bridge,
                                                    std::uint64_t generation,
                                                    platform::OsHandle& slot) {
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // Both tests come before the move, so a refused handle is still in the caller's slot, and a
  // handle already stored is not overwritten.
  if (run.generation != generation || run.stdin_handle.valid()) return unexpected(offline());
  run.stdin_handle = std::move(slot);
  bridge.wake_all();
  return {};
}

Expected<void, BridgeError> write_line_and_restore_stdin(WhatsAppBridgeState& bridge,
                                                         const BridgeHost& host,
                                                         std::uint64_t generation,
                                                         platform::OsHandle handle,
                                                         std::string_view line) {
  if (!handle.valid()) return unexpected(offline());
  auto written = write_connector_line(std::move(handle), line, host.timings().write);
  if (!written) return unexpected(std::move(written.error()));
  // A named slot, because restoring takes a reference. If the restore refuses, the handle is still
  // here and closes when this function returns.
  platform::OsHandle slot = std::move(*written);
  return restore_connector_stdin(bridge, generation, slot);
}

Expected<BridgeCommandResult, BridgeError> send_native_command(WhatsAppBridgeState& bridge,
                                                               const BridgeHost& host,
                                                               std::uint64_t generation,
                                                               std::string_view type) {
  require_no_bridge_lock("send_native_command");
  std::string id;
  std::string line;
  platform::OsHandle handle;
  // Taken before the number is drawn. Were it taken after, a command with a later number could
  // reach the pipe first.
  BridgeLock writer(bridge.writer);
  {
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (!takes_commands(run, generation)) return unexpected(offline());
    // Checked before numbering, so a refused START leaves no gap in the sequence.
    if (type == kStartCommand && run.connector_state == ConnectorState::NeedsRelink) {
      return unexpected(BridgeError(kRelink));
    }
    auto next = next_native_command_id(bridge);
    if (!next) return unexpected(protocol());
    id = std::move(*next);
    auto encoded = encode_native_command_line(id, type);
    if (!encoded) return unexpected(protocol());
    line = std::move(*encoded);
    // Moved last, after the steps that can fail, so an early return leaves the input in the run.
    // An empty handle is not noticed here; write_line_and_restore_stdin refuses it.
    handle = std::move(run.stdin_handle);
  }
  auto sent = write_line_and_restore_stdin(bridge, host, generation, std::move(handle), line);
  // Released before fail_bridge, which is called with no bridge lock held.
  writer.unlock();
  if (!sent) {
    fail_bridge(bridge, host, generation, sent.error());
    return unexpected(std::move(sent.error()));
  }
  // Success means the line was written and the handle is back in the run, not that the connector
  // has acted on the command.
  return BridgeCommandResult{true, generation, std::move(id)};
}

}  // namespace vk::whatsapp
