#pragma once
// Writing to the connector: native command ids and envelopes, the line
// encoding shared by every command, the bounded write of one line to the
// connector's standard input, and the native commands START and
// BEGIN_PAIRING.
//
// A line is the compact JSON text of one value (object keys in ascending
// byte order), 1 to 1,048,576 bytes, then one line feed. Lines are written
// only with `writer` held, so lines of different commands never interleave
// and reach the connector in the order their writers took the lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "json/value.hpp"
#include "platform/os_handle.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// The longest JSON text of a line, without its line feed.
inline constexpr std::size_t kMaxConnectorLineJsonBytes = 1'048'576;

inline constexpr std::string_view kStartCommand = "START";
inline constexpr std::string_view kBeginPairingCommand = "BEGIN_PAIRING";

// Advances the run's command sequence and gives "native_<generation>_<n>";
// "VK-WA-LOCAL-PROTOCOL" with nothing changed when the sequence is already
// 2^53 - 1. The caller holds `state`.
[[nodiscard]] Expected<std::string, BridgeError> next_native_command_id(WhatsAppBridgeState& bridge)
    VK_REQUIRES(bridge.state);

// The line of `value`: its compact text and a line feed. "VK-WA-LOCAL-PROTOCOL"
// when the text is empty, longer than 1,048,576 bytes, or cannot be written
// (a non-finite number). Pure.
[[nodiscard]] Expected<std::string, BridgeError> encode_connector_line(const json::Value& value);

// The line of the native command {"id":id,"payload":{},"type":type,"v":1}.
[[nodiscard]] Expected<std::string, BridgeError> encode_native_command_line(std::string_view id,
                                                                            std::string_view type);

// Writes the whole line to the connector's standard input and gives the
// handle back. The handle is the program's own write end, as the tree's spawn
// gave it; a full pipe is waited out, resuming at the first unwritten byte,
// until `bound` after the call (platform::write_pipe_until). A write that
// takes nothing, a closed reader (SIGPIPE is ignored process-wide first on
// Linux), any other error, or the bound passing closes
// the handle and gives "VK-WA-LOCAL-OFFLINE": the connector then sees end
// of input after at most a cut line, never a late whole command. Called
// with `writer` held (by the caller's rule) and never with `state` held
// (fatal).
[[nodiscard]] Expected<platform::OsHandle, BridgeError> write_connector_line(
    platform::OsHandle handle, std::string_view line, std::chrono::milliseconds bound);

// Puts the handle in `slot` back into the run of `generation` and wakes all
// waiters. "VK-WA-LOCAL-OFFLINE" when the generation moved on or a handle is
// already stored; the handle then stays in `slot` for the caller to close.
// Takes `state`.
[[nodiscard]] Expected<void, BridgeError> restore_connector_stdin(WhatsAppBridgeState& bridge,
                                                                  std::uint64_t generation,
                                                                  platform::OsHandle& slot)
    VK_EXCLUDES(bridge.state);

// One command line to the connector of `generation`, whose standard input
// `handle` the caller took out of the run: writes `line` within the write
// bound, then puts the handle back (restore_connector_stdin). Every failure
// is a code for the caller to fail the generation with once it has released
// `writer`: "VK-WA-LOCAL-OFFLINE" for an invalid handle, else the write's or
// the restore's. The handle is closed before this returns unless it went
// back into the run. Called with `writer` held, never with `state`.
[[nodiscard]] Expected<void, BridgeError> write_line_and_restore_stdin(WhatsAppBridgeState& bridge,
                                                                       const BridgeHost& host,
                                                                       std::uint64_t generation,
                                                                       platform::OsHandle handle,
                                                                       std::string_view line)
    VK_REQUIRES(bridge.writer) VK_EXCLUDES(bridge.state);

// Numbers and writes the native command `type` ("START" or "BEGIN_PAIRING")
// to the handshaken connector of `generation`. Errors:
//   "VK-WA-LOCAL-OFFLINE"  the generation moved on, the run is not running
//                          or its HELLO was not accepted (nothing changes);
//   "VK-WA-LOCAL-RELINK"   START while the connector needs relinking (no
//                          number used);
//   "VK-WA-LOCAL-PROTOCOL" the command numbers are used up, or the line
//                          cannot be encoded (the number stays used);
//   a write's code         no standard input stored, the write failed or
//                          timed out, or the handle could not be put back:
//                          the generation is then failed (`fail_bridge`).
// Holds `writer` for the whole write (at most the host's write bound); must
// be called with no bridge lock held, on a thread that may block.
[[nodiscard]] Expected<BridgeCommandResult, BridgeError> send_native_command(
    WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
    std::string_view type) VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
