#pragma once
// Starting the connector on demand: a new generation is reset under the
// bridge's locks, the connector program is spawned in its own process tree
// with no lock held, the start is confirmed and committed under the locks
// again, two detached threads take its standard output (the event reader)
// and its standard error (drained and discarded), and every caller waits,
// holding only `state`, until the run's HELLO has been delivered to the page.
//
// Every function that takes a `BridgeRunState&` runs with `state` held by its
// caller (`register_data_root` also with `writer`); every other function
// must be entered with no bridge lock held (fatal otherwise) on a thread that
// may block: a start can wait for the host's startup plus hello timings.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/expected.hpp"
#include "platform/os_handle.hpp"
#include "platform/owned_process_tree.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"
#include "whatsapp/data_folders.hpp"

namespace vk::whatsapp {

// Linux keeps 15 bytes of a thread's name.
inline constexpr std::string_view kStdoutThreadName = "vk-wa-stdout";
inline constexpr std::string_view kStderrThreadName = "vk-wa-stderr";
// The size of one read from the connector's standard error.
inline constexpr std::size_t kStderrReadChunkBytes = 8'192;
// How often `end_stale_connector_tree` tries to end a tree it may not keep
// before it lets the tree's release end it.
inline constexpr unsigned kStaleTreeAttempts = 10;

// Whether the start of `generation` may still go on: the generation is
// current, the run is starting, its standard input was not closed, and its
// startup deadline is set and later than `now`.
[[nodiscard]] bool connector_start_is_current(const BridgeRunState& run, std::uint64_t generation,
                                              BridgeInstant now) noexcept;

// Why a start that is no longer current fails: "VK-WA-LOCAL-NO-RUNTIME" when
// the generation is current and its startup deadline is set and reached
// (whatever the process state); "VK-WA-LOCAL-OFFLINE" otherwise.
[[nodiscard]] BridgeError stale_start_error(const BridgeRunState& run, std::uint64_t generation,
                                            BridgeInstant now);

// Records `root` as the data root handed to the connector of `generation`
// (the one the profile erase may later act on), after verifying it again,
// when the start is current and no root is registered yet. Errors: the
// verification's "VK-WA-LOCAL-STORE", or `stale_start_error`; `root` is then
// dropped. With `writer` and `state` held.
[[nodiscard]] Expected<void, BridgeError> register_data_root(
    BridgeRunState& run, std::uint64_t generation, std::shared_ptr<const ConnectorDataRoot> root,
    BridgeInstant now);

// Ends a tree that the start of `generation` spawned but may not keep (its
// pipe ends already taken), trying again every poll interval while its
// termination fails and the tree still runs. Each failed try marks a current
// generation failed ("VK-WA-LOCAL-UPSTREAM"); from the third, a current run
// whose standard input is open takes the tree into its state instead (its
// exit and kill paths then end it) and the answer is "VK-WA-LOCAL-UPSTREAM".
// After kStaleTreeAttempts tries the tree is released, which makes its
// keeper kill whatever still runs, and the answer is "VK-WA-LOCAL-UPSTREAM".
// Otherwise the tree is released once ended: success when it ended cleanly,
// "VK-WA-LOCAL-UPSTREAM" (a current run then failed with it) when it had
// ended by itself unsuccessfully. A current generation's `spawning` is
// cleared. Wakes all waiters after each change.
[[nodiscard]] Expected<void, BridgeError> end_stale_connector_tree(WhatsAppBridgeState& bridge,
                                                                   const BridgeHost& host,
                                                                   std::uint64_t generation,
                                                                   platform::OwnedProcessTree tree)
    VK_EXCLUDES(bridge.writer, bridge.state);

// Reads `error` in pieces of kStderrReadChunkBytes and discards them until
// the end of the stream or a read error (EINTR is retried), then closes it.
// Touches no shared state.
void drain_connector_stderr(platform::OsHandle error) noexcept;

// Turns the prepared start of `generation` into a running connector: checks
// the runtime, prepares the data folders, confirms the start, spawns the
// connector program through the keeper (both from `host`), commits the tree,
// its standard input and the hello deadline, and starts the two output
// threads, which hold `bridge` and `host`. No lock is held while files are
// read, folders made, the process or a thread created. Errors:
// "VK-WA-LOCAL-NO-RUNTIME", "VK-WA-LOCAL-STORE", "VK-WA-LOCAL-OFFLINE" or
// "VK-WA-LOCAL-UPSTREAM"; the caller then calls `fail_connector_start`.
[[nodiscard]] Expected<void, BridgeError> spawn_connector(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host, std::uint64_t generation);

// Leaves a current `generation` failed with the normalised `code`: no
// handshake, not spawning, no QR (`qr_version` advanced), woken waiters. A
// generation that moved on changes nothing.
void fail_connector_start(WhatsAppBridgeState& bridge, std::uint64_t generation,
                          std::string_view code) VK_EXCLUDES(bridge.writer, bridge.state);

// Gives the generation of a running connector whose HELLO has been delivered,
// starting a new generation when the bridge is stopped or failed, or joining
// the start in progress. Waits, holding only `state`, until the run settles or
// its deadline passes: the hello deadline once set ("VK-WA-LOCAL-PROTOCOL"),
// else the startup deadline ("VK-WA-LOCAL-NO-RUNTIME"); a passed deadline
// fails the generation (`fail_bridge`, with no lock held). Other errors:
// "VK-WA-LOCAL-OFFLINE" (stopping, running without handshake, replaced or
// ended without a code), "VK-WA-LOCAL-DUPLICATE" (leftovers of an earlier
// run), "VK-WA-LOCAL-PROTOCOL" (generations used up), a failed spawn's code,
// or the ended run's last error.
[[nodiscard]] Expected<std::uint64_t, BridgeError> ensure_connector_started(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host);

// The body of `whatsapp_start`: no stored session gives "VK-WA-LOCAL-RELINK"
// and starts nothing; otherwise a connector is ensured and sent START.
[[nodiscard]] Expected<BridgeCommandResult, BridgeError> start_stored_session(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host);

// The body of `whatsapp_begin_pairing`: a connector is ensured and sent
// BEGIN_PAIRING; pairing is how a session comes to exist, so none is needed.
[[nodiscard]] Expected<BridgeCommandResult, BridgeError> begin_pairing(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host);

// The longest a start or pairing body can take with these timings (spawn,
// handshake, a failure's tree ending, the command's write), with room to
// spare: the bound a command waits for its body before it gives up on it.
[[nodiscard]] std::chrono::milliseconds start_body_bound(const BridgeTimings& timings) noexcept;

}  // namespace vk::whatsapp
