/*
 * Holds the transitions of the run record that starts, stops, the output reader and QR handling
 * share. The small helpers change a BridgeRunState without locking or waking, so their callers
 * must hold `state` and notify where a waiter may care. The larger operations compare or advance
 * the generation, which keeps work left from an earlier run from altering the current one. A
 * normal run is reset to starting, becomes running elsewhere, and is marked stopping here.
 */
#include "whatsapp/bridge_state.hpp"

#include <limits>
#include <utility>

namespace vk::whatsapp {

std::uint64_t advance_qr_version(BridgeRunState& run) noexcept {
  run.qr_version =
      run.qr_version == std::numeric_limits<std::uint64_t>::max() ? 1 : run.qr_version + 1;
  return run.qr_version;
}

void clear_current_qr(BridgeRunState& run) noexcept {
  run.current_qr.reset();
  // Advancing even when no QR was stored makes any version read earlier stale, so a holder of it
  // can tell that the QR state has moved on.
  advance_qr_version(run);
}

std::uint64_t store_current_qr(BridgeRunState& run, std::string qr, std::uint64_t expires_at,
                               std::uint64_t event_sequence) {
  // Advanced before storing, so the stamp equals the run's own version: at 4, the new QR and
  // `qr_version` both become 5. The count restarts with each generation, so a version identifies a
  // QR only together with its generation.
  const std::uint64_t version = advance_qr_version(run);
  run.current_qr = CurrentQr{std::move(qr), expires_at, event_sequence, version};
  return version;
}

void close_connector_stdin(BridgeRunState& run) noexcept {
  run.stdin_handle.reset();
  run.stdin_closed = true;
}

void release_registered_data_root(BridgeRunState& run) noexcept {
  run.registered_data_root.reset();
  run.registered_data_root_generation.reset();
}

Expected<std::uint64_t, BridgeError> reset_for_new_generation(WhatsAppBridgeState& bridge,
                                                              BridgeInstant now,
                                                              std::chrono::milliseconds startup) {
  BridgeRunState& run = bridge.run;
  // Checked before any field changes. A generation of 2^53 - 2 may still advance to 2^53 - 1; the
  // next start is then refused, as a larger number would not be exact in JavaScript.
  if (run.generation > kMaxSafeInteger - 1) return unexpected(BridgeError(kProtocol));
  // From here on `process_tree` and `stdin_handle` are not touched, which is why the caller must
  // have found both empty.
  run.generation += 1;
  run.process_state = ProcessState::Starting;
  run.connector_state = ConnectorState::Disconnected;
  run.hello_seen = false;
  run.event_sequence = 0;
  run.last_emitted_sequence = 0;
  run.command_sequence = 0;
  run.current_qr.reset();
  run.qr_version = 0;
  run.last_error_code.reset();
  run.exit_killed.reset();
  run.kill_requested = false;
  run.kill_deadline.reset();
  run.reader_outcome = ConnectorReaderOutcome::not_started();
  run.tree_exited = false;
  run.exit_success.reset();
  run.exit_grace_deadline.reset();
  run.hello_deadline.reset();
  run.startup_deadline = now + startup;
  run.spawning = true;
  run.stdin_closed = false;
  release_registered_data_root(run);
  run.erasing_generation.reset();
  return run.generation;
}

void record_reader_outcome(WhatsAppBridgeState& bridge, std::uint64_t generation,
                           ConnectorReaderOutcome outcome) {
  BridgeLock state(bridge.state);
  // A reader that finishes late, after a newer start, must not overwrite the outcome of the
  // current run.
  if (bridge.run.generation != generation) return;
  bridge.run.reader_outcome = std::move(outcome);
  bridge.wake_all();
}

Expected<void, BridgeError> mark_bridge_stopping(WhatsAppBridgeState& bridge,
                                                 std::uint64_t generation) {
  require_bridge_state_held("mark_bridge_stopping");
  BridgeRunState& run = bridge.run;
  // A run that is already stopping is refused too, so a second stop cannot erase the kill request
  // or exit record of the first.
  if (run.generation != generation ||
      (run.process_state != ProcessState::Starting && run.process_state != ProcessState::Running)) {
    return unexpected(BridgeError(kOffline));
  }
  run.process_state = ProcessState::Stopping;
  clear_current_qr(run);
  run.exit_killed.reset();
  run.kill_requested = false;
  run.kill_deadline.reset();
  bridge.wake_all();
  return {};
}

void install_running_run(WhatsAppBridgeState& bridge, std::uint64_t generation,
                         std::optional<platform::OwnedProcessTree> tree,
                         platform::OsHandle stdin_handle) {
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // Assigning a fresh record destroys the previous tree and input handle before the new ones are
  // moved in, and clears the deadlines and flags not set below.
  run = BridgeRunState{};
  run.generation = generation;
  run.process_state = ProcessState::Running;
  run.hello_seen = true;
  run.stdin_handle = std::move(stdin_handle);
  run.process_tree = std::move(tree);
  run.reader_outcome = ConnectorReaderOutcome::running();
  run.event_sequence = 1;
  run.last_emitted_sequence = 1;
  bridge.wake_all();
}

}  // namespace vk::whatsapp
