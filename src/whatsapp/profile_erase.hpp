#pragma once
// The body of `whatsapp_disconnect_and_erase`: the running connector is asked
// to log out and delete its profile (DISCONNECT_AND_ERASE, then SHUTDOWN);
// the bridge waits for it to exit and confirms that the session folder is
// gone. The bridge deletes nothing itself; it only verifies the outcome, in
// the very data root the erased run was handed.
//
// Erases run one at a time (`erase_lock`, only ever tried). No bridge lock is
// held while the connector starts, the folders are examined, the messages
// are written or the exit is awaited.
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"
#include "whatsapp/data_folders.hpp"

namespace vk::whatsapp {

// The data root registered for `generation`, while that run may still erase
// (no erase recorded, or its own). "VK-WA-LOCAL-OFFLINE" when the generation
// is not current, "VK-WA-LOCAL-STORE" otherwise. Takes `state`.
[[nodiscard]] Expected<std::shared_ptr<const ConnectorDataRoot>, BridgeError> data_root_for_erase(
    WhatsAppBridgeState& bridge, std::uint64_t generation) VK_EXCLUDES(bridge.state);

// Stops the running, handshaken run of `generation` on the spot because of
// `code`: standard input closed for good, the run failed with the normalised
// code (its tree ended at once first). False, with nothing changed, when the
// run is not current, running and handshaken.
bool abort_erase(WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
                 std::string_view code) VK_EXCLUDES(bridge.writer, bridge.state);

// Settles `generation`'s run after its erase once its tree is gone: without
// a code cleanly (stopped), which needs its own erase recorded and a tree
// that exited by itself; with one as failed with the normalised code. Either
// way the erase record, the data root, standard input, the handshake and the
// QR are dropped and the connector is disconnected. "VK-WA-LOCAL-OFFLINE"
// for a stale generation; "VK-WA-LOCAL-UPSTREAM" while a tree is held or a
// spawn is in progress; "VK-WA-LOCAL-STORE" when another run's erase is
// recorded or a clean settle is not warranted. Takes writer, then state.
[[nodiscard]] Expected<void, BridgeError> finish_erase(WhatsAppBridgeState& bridge,
                                                       std::uint64_t generation,
                                                       std::optional<std::string_view> code)
    VK_EXCLUDES(bridge.writer, bridge.state);

// The erase body. Answers {generation, graceful: true, erased: true} once
// the connector exited by itself within the host's stop wait and the session
// folder no longer exists (`lstat` says so). Errors:
//   "VK-WA-LOCAL-DUPLICATE" another erase is in progress (nothing started or
//                           written), or one was already recorded;
//   the start's code        the connector could not be started or handshaken;
//   "VK-WA-LOCAL-OFFLINE"   the run changed or lost its handshake;
//   "VK-WA-LOCAL-STORE"     the data root or session folder fails its checks
//                           (the run is stopped before anything is written),
//                           the data root changed, or the session folder is
//                           still there;
//   "VK-WA-LOCAL-UPSTREAM"  the tree had to be terminated;
//   the messages' or the exit wait's code.
// A failure after the messages were written leaves the run failed with it.
[[nodiscard]] Expected<BridgeStopResult, BridgeError> disconnect_and_erase(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host);

}  // namespace vk::whatsapp
