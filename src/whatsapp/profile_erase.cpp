/*
 * Takes a connector erase from start to settled state. disconnect_and_erase gets a running
 * generation, takes the data root that run registered, checks the folders, sends the commands and
 * waits for the exit; confirm_erase then judges the disk and finish_erase settles the run. The
 * locks are dropped between these steps, so the generation is compared again whenever the state
 * lock is retaken. Refusals over the data root before the commands go through abort_erase,
 * failures of the exit wait or the confirmation through finish_erase with a code. Where both locks
 * are needed, writer is taken before state.
 */
#include "whatsapp/profile_erase.hpp"

#include <mutex>
#include <utility>

#include "platform/file_system.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_start.hpp"
#include "whatsapp/connector_stop.hpp"

namespace vk::whatsapp {
namespace {

tl::unexpected<BridgeError> failure(std::string_view code) {
  return tl::unexpected(BridgeError(code));
}

// The answer of a check that stopped the run: STORE when it did, OFFLINE
// when there was nothing to stop.
tl::unexpected<BridgeError> aborted(WhatsAppBridgeState& bridge, const BridgeHost& host,
                                    std::uint64_t generation) {
  return failure(abort_erase(bridge, host, generation, kStore) ? kStore : kOffline);
}

// The data root and the session folder in it, checked as a start checks
// them, with the root verified again after the look.
Expected<std::filesystem::path, BridgeError> checked_session_path(const ConnectorDataRoot& root) {
  if (auto verified = verify_connector_data_root(root); !verified) return failure(kStore);
  auto session = connector_session_path(root.canonical_path);
  if (!session) return failure(kStore);
  if (auto verified = verify_connector_data_root(root); !verified) return failure(kStore);
  return session;
}

// Gone only when the entry itself (a link not followed) does not exist.
bool session_folder_gone(const std::filesystem::path& session) {
  return platform::entry_missing(session);
}

// After the exit: the run still owns the very record taken before the
// messages, the folders pass, and the session folder is gone.
Expected<void, BridgeError> confirm_erase(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                          const std::shared_ptr<const ConnectorDataRoot>& taken) {
  auto owned = data_root_for_erase(bridge, generation);
  if (!owned) return unexpected(std::move(owned.error()));
  // Compares the shared pointers, not the paths: another record is refused even if it names the
  // same folder.
  if (*owned != taken) return failure(kStore);
  auto session = checked_session_path(*taken);
  if (!session) return unexpected(std::move(session.error()));
  const bool gone = session_folder_gone(*session);
  // The state lock was free during the look at the disk, so the run and its root are checked again
  // before the answer counts.
  auto again = data_root_for_erase(bridge, generation);
  if (!again) return unexpected(std::move(again.error()));
  if (*again != taken) return failure(kStore);
  if (auto verified = verify_connector_data_root(*taken); !verified) return failure(kStore);
  if (!gone) return failure(kStore);
  return {};
}

}  // namespace

Expected<std::shared_ptr<const ConnectorDataRoot>, BridgeError> data_root_for_erase(
    WhatsAppBridgeState& bridge, std::uint64_t generation) {
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation != generation) return failure(kOffline);
  // No recorded erase passes, and so does this run's own; with generation 5 asked for, a record of
  // 4 is refused.
  if (run.erasing_generation && *run.erasing_generation != generation) return failure(kStore);
  if (!run.registered_data_root || run.registered_data_root_generation != generation) {
    return failure(kStore);
  }
  // The copy made under the lock shares ownership, so the record and its open directory outlive
  // the run's hold on them.
  return run.registered_data_root;
}

bool abort_erase(WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
                 std::string_view code) {
  require_no_bridge_lock("abort_erase");
  const BridgeError normalized = normalize_bridge_error_code(code);
  bool tree_held = false;
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (run.generation != generation || run.process_state != ProcessState::Running ||
        !run.hello_seen) {
      return false;
    }
    close_connector_stdin(run);
    // A second abort of this generation now fails the test above, so the run is stopped by one
    // caller only.
    run.hello_seen = false;
    tree_held = run.process_tree.has_value();
    // Stopping lasts while a tree still has to end; without one there is nothing to wait for and
    // the run fails at once.
    run.process_state = tree_held ? ProcessState::Stopping : ProcessState::Failed;
    clear_current_qr(run);
    run.last_error_code = normalized;
    bridge.wake_all();
  }
  // Both locks are free by here, so the wait below runs without them; its zero limit leaves the
  // connector no time to exit by itself.
  if (!tree_held) return true;
  (void)wait_for_connector_exit(bridge, host, generation, std::chrono::milliseconds(0));
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // The run may have been replaced during the wait. If not, the failure is written again, over
  // whatever was recorded meanwhile.
  if (run.generation == generation) {
    run.process_state = ProcessState::Failed;
    run.hello_seen = false;
    run.last_error_code = normalized;
    bridge.wake_all();
  }
  return true;
}

Expected<void, BridgeError> finish_erase(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                         std::optional<std::string_view> code) {
  require_no_bridge_lock("finish_erase");
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation != generation) return failure(kOffline);
  // The reset below drops the data root and standard input, so it must not happen while a tree or
  // a spawn may still need them.
  if (run.process_tree || run.spawning) return failure(kUpstream);
  if (run.erasing_generation && *run.erasing_generation != generation) return failure(kStore);
  if (!code) {
    // The check before has ruled out another generation's record, so one present here is this
    // run's own.
    if (!run.erasing_generation) return failure(kStore);
    if (run.exit_killed != false) return failure(kStore);
  }
  // The checks all come before the first write, so a refused call leaves the run as it was.
  run.erasing_generation.reset();
  release_registered_data_root(run);
  close_connector_stdin(run);
  run.hello_seen = false;
  clear_current_qr(run);
  run.connector_state = ConnectorState::Disconnected;
  if (code) {
    run.process_state = ProcessState::Failed;
    run.last_error_code = normalize_bridge_error_code(*code);
  } else {
    run.process_state = ProcessState::Stopped;
    run.last_error_code.reset();
  }
  bridge.wake_all();
  return {};
}

Expected<BridgeStopResult, BridgeError> disconnect_and_erase(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host) {
  require_no_bridge_lock("disconnect_and_erase");
  if (!bridge->erase_lock.try_lock()) return failure(kDuplicate);
  // Adopts the lock won by the try above, so that every return from here on releases it.
  const BridgeLock erase(bridge->erase_lock, std::adopt_lock);

  auto started = ensure_connector_started(bridge, host);
  if (!started) return unexpected(std::move(started.error()));
  const std::uint64_t generation = *started;

  std::shared_ptr<const ConnectorDataRoot> taken;
  // A refusal is only noted under the locks, because abort_erase must be called with neither held
  // and takes both itself.
  bool refused = false;
  {
    BridgeLock writer(bridge->writer);
    BridgeLock state(bridge->state);
    BridgeRunState& run = bridge->run;
    // No lock was held since the start returned, so the run may have ended or been replaced.
    if (run.generation != generation || run.process_state != ProcessState::Running ||
        !run.hello_seen) {
      return failure(kOffline);
    }
    // Stricter than data_root_for_erase: an erase recorded for this very generation is refused
    // too, so one run is not asked to erase twice.
    if (run.erasing_generation || !run.registered_data_root ||
        run.registered_data_root_generation != generation) {
      refused = true;
    } else {
      taken = run.registered_data_root;
    }
  }
  if (refused) return aborted(*bridge, *host, generation);
  // The folders must pass before the connector is told to delete anything.
  if (auto session = checked_session_path(*taken); !session) {
    return aborted(*bridge, *host, generation);
  }

  if (auto sent = send_terminal_commands(*bridge, *host, generation, kEraseList); !sent) {
    return unexpected(std::move(sent.error()));
  }

  Expected<void, BridgeError> outcome;
  auto killed = wait_for_connector_exit(*bridge, *host, generation, host->timings().stop_wait);
  if (!killed) {
    outcome = unexpected(std::move(killed.error()));
  } else if (*killed) {
    // A connector that was killed may not have finished deleting, so the folder is not even
    // examined.
    outcome = failure(kUpstream);
  } else {
    outcome = confirm_erase(*bridge, generation, taken);
  }

  if (outcome) {
    // finish_erase repeats its checks under both locks, so a run replaced after the confirmation
    // gives an error and not a success.
    if (auto finished = finish_erase(*bridge, generation, std::nullopt); !finished) {
      return unexpected(std::move(finished.error()));
    }
    return BridgeStopResult{generation, true, true};
  }
  // finish_erase refuses while a tree is held, so one left over, for example after a failed wait,
  // is killed first. The lock is released before that call.
  bool tree_held = false;
  {
    BridgeLock state(bridge->state);
    tree_held = bridge->run.generation == generation && bridge->run.process_tree.has_value();
  }
  if (tree_held) (void)kill_connector_tree(*bridge, *host, generation);
  (void)finish_erase(*bridge, generation, outcome.error());
  // The first failure is the answer; the results of the clean-up are dropped.
  return unexpected(std::move(outcome.error()));
}

}  // namespace vk::whatsapp
