#pragma once
// Ending a connector run on purpose: the terminal control messages (SHUTDOWN
// alone, or DISCONNECT_AND_ERASE then SHUTDOWN), the body of
// `whatsapp_shutdown`, and the stop at the program's exit.
//
// A terminal message is written with `writer` held from before the lines are
// numbered until standard input is closed for good, so nothing can reach the
// connector between or after them. Every function here must be entered with
// no bridge lock held (the erase lock may be held), on a thread that may
// block; the caller keeps the bridge alive for the duration.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

inline constexpr std::string_view kShutdownCommand = "SHUTDOWN";
inline constexpr std::string_view kDisconnectAndEraseCommand = "DISCONNECT_AND_ERASE";

// The only two lists `send_terminal_commands` accepts.
inline constexpr std::array<std::string_view, 1> kShutdownList = {kShutdownCommand};
inline constexpr std::array<std::string_view, 2> kEraseList = {kDisconnectAndEraseCommand,
                                                               kShutdownCommand};

// Writes the control messages of `types` to the handshaken connector of
// `generation`, each numbered by `next_native_command_id`, all in one buffer
// and one write; then marks the run stopping (the erase list also records
// `generation` as the erasing one) and closes standard input for good.
// Errors: "VK-WA-LOCAL-PROTOCOL" (`types` is neither list, the numbers are
// used up or a line cannot be encoded) and "VK-WA-LOCAL-OFFLINE" (the
// generation is not current, running and handshaken) leave everything as it
// was. Once the lines are prepared, a failure also fails the run
// (`fail_bridge`): "VK-WA-LOCAL-OFFLINE" when there is no standard input, the
// write fails or times out, or the generation moved on, a handle reappeared
// or no tree is held after it; "VK-WA-LOCAL-DUPLICATE" when an erase was
// already recorded (both lines were written).
[[nodiscard]] Expected<void, BridgeError> send_terminal_commands(
    WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
    std::span<const std::string_view> types) VK_EXCLUDES(bridge.writer, bridge.state);

// The body of `whatsapp_shutdown`: SHUTDOWN to the running, handshaken
// connector, then up to the host's stop wait for its tree to exit (ended
// when the wait passes). Answers {generation, graceful: exited by itself,
// erased: false}; "VK-WA-LOCAL-OFFLINE" (and nothing written) when the
// connector is not running with its handshake; otherwise the code of the
// messages or of the exit wait.
[[nodiscard]] Expected<BridgeStopResult, BridgeError> shutdown_connector(
    WhatsAppBridgeState& bridge, const BridgeHost& host) VK_EXCLUDES(bridge.writer, bridge.state);

// SHUTDOWN written by the exit stop to the handshaken connector of
// `generation`: as `send_terminal_commands` with the shutdown list, except
// that any failure also ends the tree (`kill_connector_tree`), whose own
// failure then replaces the answer.
[[nodiscard]] Expected<void, BridgeError> send_connector_shutdown(WhatsAppBridgeState& bridge,
                                                                  const BridgeHost& host,
                                                                  std::uint64_t generation)
    VK_EXCLUDES(bridge.writer, bridge.state);

// Takes the connector down on the program's way out; main thread, for the
// exit-requested event and again for the exit event, which then finds
// nothing to do. Never fails and never hangs:
//   1. a start still spawning is marked stopping (standard input closed for
//      good, so its spawn disposes of the tree instead of installing it),
//      and its settling is awaited for at most the host's exit spawn wait;
//   2. a handshaken running connector is sent SHUTDOWN and given the host's
//      exit stop wait, a stopping one that wait alone; any other run that
//      holds a tree has its input closed and its tree ended at once; a send
//      or wait that fails ends the tree (`kill_connector_tree`).
// A spawn abandoned after the bound cannot install its tree (the run is no
// longer starting), and the keeper ends any tree when the program ends.
void stop_connector_at_exit(WhatsAppBridgeState& bridge, const BridgeHost& host)
    VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
