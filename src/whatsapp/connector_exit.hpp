#pragma once
// How a connector run ends: failing it, waiting for its process tree to
// exit, abandoning a run that cannot be closed cleanly, and killing its
// tree outright.
//
// Each takes the generation its caller acted on; a generation that is no
// longer current changes nothing (and answers "VK-WA-LOCAL-OFFLINE" where an
// answer is given). Each must be entered with neither `writer` nor `state`
// held (fatal otherwise; the erase lock may be held): they take the locks
// themselves and sleep or poll between, with no lock held, so the output
// reader can record its outcome meanwhile. Every tree operation made under
// `state` (poll, kill request, release) returns at once. The caller keeps
// the bridge alive (its own shared reference) for the duration. Timings come
// from the host.
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// Gives up `generation` because of `code`: closes standard input for good,
// clears the handshake and the QR, records the normalised code, and leaves
// the run stopping while a tree is stored (failed otherwise); then, with no
// lock, ends a stored tree (`wait_for_connector_exit` with no time, its
// answer ignored), and leaves the run failed with the code. Blocks while the
// tree is ended: normally at most the kill grace plus the exit grace.
void fail_bridge(WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
                 std::string_view code) VK_EXCLUDES(bridge.writer, bridge.state);

// Watches `generation`'s tree until its exit is settled, polling it; after
// `limit` it terminates the tree. Gives whether the tree had to be killed
// (false: it exited by itself, its leader with 0, while the run was
// stopping, and its output ended). A settled exit releases the tree and
// closes standard input; the run is then stopped (or stays stopping for its
// own erase) after a graceful exit, failed otherwise; every later wait
// answers the same at once. Errors: "VK-WA-LOCAL-OFFLINE" (generation not
// current), the reader's code (the reader failed), "VK-WA-LOCAL-PROTOCOL"
// (the reader not done within the exit grace), "VK-WA-LOCAL-UPSTREAM" (no
// tree, a failed poll or kill, an unsuccessful exit, or a tree not ended
// within the kill grace, which then stays stored), "VK-WA-LOCAL-STORE"
// (another generation's erase is in progress).
[[nodiscard]] Expected<bool, BridgeError> wait_for_connector_exit(WhatsAppBridgeState& bridge,
                                                                  const BridgeHost& host,
                                                                  std::uint64_t generation,
                                                                  std::chrono::milliseconds limit)
    VK_EXCLUDES(bridge.writer, bridge.state);

// Closes `generation`'s run as failed with the normalised `code` and gives
// that code (never success): tree released (which ends what still runs),
// standard input closed, reader outcome and last error the code, exit
// recorded as killed. "VK-WA-LOCAL-OFFLINE" for a stale generation and
// "VK-WA-LOCAL-STORE" while another generation's erase is in progress, with
// nothing changed.
[[nodiscard]] BridgeError abandon_connector_run(WhatsAppBridgeState& bridge,
                                                std::uint64_t generation, std::string_view code)
    VK_EXCLUDES(bridge.writer, bridge.state);

// Takes `generation`'s tree out of the state (the run shows failed with
// "VK-WA-LOCAL-UPSTREAM", and `spawning` keeps a new start out meanwhile),
// terminates it with no lock held until it has ended, and records the end:
// failed, disconnected, killed, reader failed with "VK-WA-LOCAL-UPSTREAM",
// data root released unless this generation's erase is in progress. After
// the host's kill bound it stops trying and releases the tree, which ends
// every process still in it. No tree stored: success, nothing changed (so a
// second call answers at once). "VK-WA-LOCAL-OFFLINE" when the generation is
// not current.
[[nodiscard]] Expected<void, BridgeError> kill_connector_tree(WhatsAppBridgeState& bridge,
                                                              const BridgeHost& host,
                                                              std::uint64_t generation)
    VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
