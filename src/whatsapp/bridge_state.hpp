#pragma once
// The WhatsApp bridge's one application-wide object: the record of the
// current connector run, numbered by a generation, under the bridge's locks.
//
// Every thread that works on the bridge holds its own std::shared_ptr to the
// state; when the last goes, the stored tree is released (ending every
// process still in it), standard input is closed and the data root let go.
//
// Locks (bridge_locks.hpp), in this order: `erase_lock` (only ever tried, by
// the profile erase), `writer` (starts, writes to the connector, the handling
// of one connector event, the status snapshot), `state` (guards `run`).
// `changed` is waited on with `state` held, never with `writer` held; every
// change a waiter may need wakes all waiters, while `state` is held.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/thread_annotations.hpp"
#include "platform/os_handle.hpp"
#include "platform/owned_process_tree.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_locks.hpp"
#include "whatsapp/connector_state.hpp"
#include "whatsapp/data_folders.hpp"
#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp {

// The monotonic clock of every bridge deadline.
using BridgeClock = std::chrono::steady_clock;
using BridgeInstant = BridgeClock::time_point;

// The phase of the current connector run, as `whatsapp_status` names it.
enum class ProcessState : std::uint8_t { Stopped, Starting, Running, Stopping, Failed };

template <>
struct WireNames<ProcessState> {
  static constexpr std::array<std::string_view, 5> names = {"stopped", "starting", "running",
                                                            "stopping", "failed"};
};

// The QR code on offer while pairing.
struct CurrentQr {
  std::string qr;                    // as the connector sent it
  std::uint64_t expires_at = 0;      // Unix ms
  std::uint64_t event_sequence = 0;  // of the QR_CHANGED event that brought it
  std::uint64_t version = 0;         // `qr_version` when it was stored
  bool operator==(const CurrentQr&) const = default;
};

// How the current generation's standard-output reader stands. Replaced whole.
class ConnectorReaderOutcome {
 public:
  enum class Kind : std::uint8_t {
    NotStarted,          // reset for a new generation, no reader yet
    Running,             // the spawn committed the tree
    EndedWhileStopping,  // the connector's output ended while the run was stopping
    Failed,              // the reader (or its start) failed with `code()`
  };

  ConnectorReaderOutcome() = default;  // NotStarted
  [[nodiscard]] static ConnectorReaderOutcome not_started() { return {}; }
  [[nodiscard]] static ConnectorReaderOutcome running() {
    return ConnectorReaderOutcome(Kind::Running, {});
  }
  [[nodiscard]] static ConnectorReaderOutcome ended_while_stopping() {
    return ConnectorReaderOutcome(Kind::EndedWhileStopping, {});
  }
  // The code is normalised: anything but one of the nine codes becomes
  // "VK-WA-LOCAL-UPSTREAM".
  [[nodiscard]] static ConnectorReaderOutcome failed(std::string_view code) {
    return ConnectorReaderOutcome(Kind::Failed, normalize_bridge_error_code(code));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // The failure's code; empty unless Failed.
  [[nodiscard]] const BridgeError& code() const noexcept { return code_; }
  bool operator==(const ConnectorReaderOutcome&) const = default;

 private:
  ConnectorReaderOutcome(Kind kind, BridgeError code) : kind_(kind), code_(std::move(code)) {}
  Kind kind_ = Kind::NotStarted;
  BridgeError code_;
};

// The record of the current connector run. Every field is read and written
// only under the bridge's `state` lock. Instants are on BridgeClock.
struct BridgeRunState {
  // The current run; a new start adds 1 and never goes past 2^53 - 1.
  std::uint64_t generation = 0;
  ProcessState process_state = ProcessState::Stopped;
  // As the connector last reported it.
  ConnectorState connector_state = ConnectorState::Disconnected;
  // This generation's HELLO was accepted (`handshakeComplete`).
  bool hello_seen = false;
  // The write end of the connector's standard input; invalid when absent
  // (not yet stored, lent to a write in progress, or closed).
  platform::OsHandle stdin_handle;
  // Standard input was closed for good in this generation; a start that
  // finds it set does not spawn.
  bool stdin_closed = false;
  std::optional<platform::OwnedProcessTree> process_tree;
  // A start of this generation is between its reset and its spawn commit or
  // failure, or the kill path has the tree out of the state.
  bool spawning = false;
  std::optional<CurrentQr> current_qr;
  // Advanced at every storing and every clearing of `current_qr`.
  std::uint64_t qr_version = 0;
  // One of the nine codes, or none.
  std::optional<BridgeError> last_error_code;
  ConnectorReaderOutcome reader_outcome;
  // Last event sequence handed out, and last one delivered to the page.
  std::uint64_t event_sequence = 0;
  std::uint64_t last_emitted_sequence = 0;
  // Native command numbers handed out in this generation.
  std::uint64_t command_sequence = 0;
  std::optional<BridgeInstant> startup_deadline;
  std::optional<BridgeInstant> hello_deadline;
  std::optional<BridgeInstant> kill_deadline;
  std::optional<BridgeInstant> exit_grace_deadline;
  // The tree was terminated (by the exit wait or the kill path); its end is
  // awaited or recorded.
  bool kill_requested = false;
  // The exit wait has seen the tree ended; with the leader's exit code 0?
  bool tree_exited = false;
  std::optional<bool> exit_success;
  // Set when the exit is settled: false for a graceful exit, true when the
  // tree had to be killed.
  std::optional<bool> exit_killed;
  // The generation whose profile erase is in progress.
  std::optional<std::uint64_t> erasing_generation;
  // The data root handed to the connector of `registered_data_root_generation`;
  // shared with the erase, which compares it by identity.
  std::shared_ptr<const ConnectorDataRoot> registered_data_root;
  std::optional<std::uint64_t> registered_data_root_generation;
};

// True while `run` is the run of `generation`, running and past its HELLO:
// the only run that a command line may be written to. Call under the bridge's
// `state` lock.
[[nodiscard]] inline bool takes_commands(const BridgeRunState& run,
                                         std::uint64_t generation) noexcept {
  return run.generation == generation && run.process_state == ProcessState::Running &&
         run.hello_seen;
}

class WhatsAppBridgeState {
 public:
  WhatsAppBridgeState() = default;
  WhatsAppBridgeState(const WhatsAppBridgeState&) = delete;
  WhatsAppBridgeState& operator=(const WhatsAppBridgeState&) = delete;

  // Only ever tried, by the profile erase; held for the whole erase.
  BridgeMutex erase_lock VK_ACQUIRED_BEFORE(writer){BridgeLockRank::Erase};
  BridgeMutex writer VK_ACQUIRED_BEFORE(state){BridgeLockRank::Writer};
  BridgeMutex state{BridgeLockRank::State};
  // Waited on with `state` held (BridgeLock::wait_until); always notified
  // to all, with `state` held.
  std::condition_variable changed;
  BridgeRunState run VK_GUARDED_BY(state);

  // Wakes every waiter on `changed`.
  void wake_all() VK_REQUIRES(state) { changed.notify_all(); }
};

// qr_version + 1, except that the largest value is followed by 1 (0 is never
// produced). Stores and returns the new value.
std::uint64_t advance_qr_version(BridgeRunState& run) noexcept;

// Drops any QR and advances `qr_version`, even when none was stored.
void clear_current_qr(BridgeRunState& run) noexcept;

// Stores a QR stamped with the advanced `qr_version`; returns the stamp.
std::uint64_t store_current_qr(BridgeRunState& run, std::string qr, std::uint64_t expires_at,
                               std::uint64_t event_sequence);

// Closes standard input for good: the handle (if stored) is closed and
// `stdin_closed` set.
void close_connector_stdin(BridgeRunState& run) noexcept;

// Lets go of the registered data root and its generation.
void release_registered_data_root(BridgeRunState& run) noexcept;

// Resets the run for a new generation: the generation advances by one and
// every field of the run goes back to the start of a run (starting,
// disconnected, counters and `qr_version` 0, no QR, error, outcome, exit
// record or deadline but the startup deadline, `now + startup`; spawning set,
// standard input not closed; data root and erasing generation cleared).
// Wakes nobody. Gives the new generation, or "VK-WA-LOCAL-PROTOCOL" when the
// generation is already 2^53 - 1 (nothing changes). The caller has checked
// that no tree, standard input, spawn or erase is left over.
[[nodiscard]] Expected<std::uint64_t, BridgeError> reset_for_new_generation(
    WhatsAppBridgeState& bridge, BridgeInstant now, std::chrono::milliseconds startup)
    VK_REQUIRES(bridge.writer, bridge.state);

// Records how `generation`'s output reader stands and wakes all waiters;
// nothing when the generation is no longer current. Takes `state` alone.
void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation,
                           ConnectorReaderOutcome outcome) VK_EXCLUDES(bridge.state);

// Marks `generation`'s run stopping when it is current and starting or
// running: stopping, QR cleared (`qr_version` advanced), exit record and kill
// request cleared; wakes all waiters. Otherwise "VK-WA-LOCAL-OFFLINE" and
// nothing changes. The caller holds `state`.
[[nodiscard]] Expected<void, BridgeError> mark_bridge_stopping(WhatsAppBridgeState& bridge,
                                                               std::uint64_t generation)
    VK_REQUIRES(bridge.state);

// For tests, until the start path exists: leaves the bridge as a start of
// `generation`, its spawn commit and an accepted, delivered HELLO (sequence
// 1) would: running, handshake complete, reader Running, the tree and the
// standard input stored. The previous run's tree and input are released.
// Takes writer, then state.
void install_running_run(WhatsAppBridgeState& bridge, std::uint64_t generation,
                         std::optional<platform::OwnedProcessTree> tree,
                         platform::OsHandle stdin_handle) VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
