/*
 * Brings a connector run to a settled end and records that end in the shared run state, where a
 * set `exit_killed` marks the exit as settled. `wait_for_connector_exit` polls the tree, asks for
 * a kill once its limit has passed, and hands the close to `end_gracefully` or
 * `abandon_connector_run`. `fail_bridge` runs that same wait with no time, while
 * `kill_connector_tree` takes the tree out of the state and terminates it itself. Locks are taken
 * `writer` first, then `state`, and are dropped between steps, so the generation is checked again
 * before each write.
 */
#include "whatsapp/connector_exit.hpp"

#include <optional>
#include <thread>
#include <utility>

#include "platform/owned_process_tree.hpp"
#include "whatsapp/process_tree.hpp"

namespace vk::whatsapp {
namespace {

using Kind = ConnectorReaderOutcome::Kind;

BridgeError code_of(std::string_view code) { return BridgeError(code); }

// The answer once the exit is settled: the reader's failure, else whether
// the tree was killed.
Expected<bool, BridgeError> settled_answer(const BridgeRunState& run) {
  // The failure goes first because `abandon_connector_run` sets `exit_killed` as well: a later
  // wait must get the code again, not a plain true.
  if (run.reader_outcome.kind() == Kind::Failed) return unexpected(run.reader_outcome.code());
  // Valid only once `exit_killed` is set; callers test it before calling.
  return *run.exit_killed;
}

// What one poll of the wait leaves it to decide on.
struct ExitSnapshot {
  // Copied under `state` and read after the lock is dropped, since the functions that close the
  // run must be entered with no lock held.
  bool tree_exited = false;
  ConnectorReaderOutcome reader;
  std::optional<BridgeInstant> exit_grace_deadline;
  bool kill_requested = false;
  std::optional<BridgeInstant> kill_deadline;
};

// The tree ended and the output closed while stopping: close the run.
Expected<bool, BridgeError> end_gracefully(WhatsAppBridgeState& bridge, std::uint64_t generation) {
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation != generation) return unexpected(code_of(kOffline));
  if (run.erasing_generation && *run.erasing_generation != generation) {
    return unexpected(code_of(kStore));
  }
  // Another waiter may have settled the exit between the caller's look and these locks; its answer
  // stands.
  if (run.exit_killed) return settled_answer(run);
  // A requested kill makes the leader's exit code irrelevant; without one, only a recorded success
  // counts.
  if (!run.tree_exited || run.reader_outcome.kind() != Kind::EndedWhileStopping ||
      !(run.kill_requested || run.exit_success == true)) {
    return unexpected(code_of(kUpstream));
  }
  close_connector_stdin(run);
  run.process_tree.reset();
  run.hello_seen = false;
  clear_current_qr(run);
  run.connector_state = ConnectorState::Disconnected;
  // The request decides, not the exit code: a leader that ended with 0 after a kill was requested
  // still gives true, and the run shows failed with the upstream code.
  const bool killed = run.kill_requested;
  run.exit_killed = killed;
  // While this generation's own erase is in progress, the data root stays registered.
  if (run.erasing_generation != generation) release_registered_data_root(run);
  if (killed) {
    run.process_state = ProcessState::Failed;
    run.last_error_code = BridgeError(kUpstream);
  } else {
    // Its own erase finishes a run that is erasing; it stays stopping.
    run.process_state =
        run.erasing_generation == generation ? ProcessState::Stopping : ProcessState::Stopped;
    run.last_error_code.reset();
  }
  bridge.wake_all();
  return killed;
}

}  // namespace

void fail_bridge(WhatsAppBridgeState& bridge, const BridgeHost& host, std::uint64_t generation,
                 std::string_view code) {
  require_no_bridge_lock("fail_bridge");
  bool tree_present = false;
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (run.generation != generation) return;
    // Closed input and a withdrawn handshake on a stopping run are what `cause_of_local_stop` in
    // the reader looks for, so a reader ending during the wait below keeps the code recorded here.
    close_connector_stdin(run);
    run.hello_seen = false;
    tree_present = run.process_tree.has_value();
    // A run already failed stays failed, even with a tree still stored.
    if (run.process_state != ProcessState::Failed) {
      run.process_state = tree_present ? ProcessState::Stopping : ProcessState::Failed;
    }
    clear_current_qr(run);
    run.last_error_code = normalize_bridge_error_code(code);
    bridge.wake_all();
  }
  // With a limit of 0 the deadline has been reached by the first poll, so a tree still running is
  // asked to die in that same pass.
  if (tree_present) {
    (void)wait_for_connector_exit(bridge, host, generation, std::chrono::milliseconds(0));
  }
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation != generation) return;
  run.process_state = ProcessState::Failed;
  run.hello_seen = false;
  // Whatever the exit wait recorded, the run failed for the caller's reason.
  run.last_error_code = normalize_bridge_error_code(code);
  bridge.wake_all();
}

Expected<bool, BridgeError> wait_for_connector_exit(WhatsAppBridgeState& bridge,
                                                    const BridgeHost& host,
                                                    std::uint64_t generation,
                                                    std::chrono::milliseconds limit) {
  require_no_bridge_lock("wait_for_connector_exit");
  const BridgeTimings timings = host.timings();
  const BridgeInstant limit_deadline = BridgeClock::now() + limit;
  for (;;) {
    // One reading serves the whole pass. The exit grace set below starts from it, so with a grace
    // above zero a reader still running gets at least one more poll.
    const BridgeInstant now = BridgeClock::now();
    ExitSnapshot seen;
    {
      BridgeLock state(bridge.state);
      BridgeRunState& run = bridge.run;
      if (run.generation != generation) return unexpected(code_of(kOffline));
      if (run.exit_killed) return settled_answer(run);
      // Once the end is recorded the tree is not polled again, which keeps the first grace
      // deadline in force.
      if (!run.tree_exited) {
        if (!run.process_tree) return unexpected(code_of(kUpstream));
        const auto status = platform::try_wait_owned_process_tree(*run.process_tree);
        if (!status) return unexpected(code_of(kUpstream));
        if (status->ended) {
          run.tree_exited = true;
          run.exit_success = status->leader_exit_code == 0;
          // The grace counts from the tree seen ended, not from the leader's
          // own exit (its descendants may outlive it).
          run.exit_grace_deadline = now + timings.exit_grace;
          bridge.wake_all();
        }
      }
      seen = ExitSnapshot{run.tree_exited, run.reader_outcome, run.exit_grace_deadline,
                          run.kill_requested, run.kill_deadline};
    }

    if (seen.tree_exited) {
      switch (seen.reader.kind()) {
        case Kind::Failed:
          return unexpected(abandon_connector_run(bridge, generation, seen.reader.code()));
        case Kind::EndedWhileStopping: {
          // `exit_success` is not in the snapshot, so it is read here under the lock, together
          // with the current kill request.
          bool graceful = false;
          {
            BridgeLock state(bridge.state);
            if (bridge.run.generation != generation) return unexpected(code_of(kOffline));
            graceful = bridge.run.kill_requested || bridge.run.exit_success == true;
          }
          if (graceful) return end_gracefully(bridge, generation);
          return unexpected(abandon_connector_run(bridge, generation, kUpstream));
        }
        case Kind::NotStarted:
        case Kind::Running:
          // With a grace of 2000 ms and the end seen at 1000, a reader that finishes at 2500 is
          // picked up by the next poll; one still running in a pass at 3000 or later fails the
          // run.
          if (!seen.exit_grace_deadline || now >= *seen.exit_grace_deadline) {
            return unexpected(abandon_connector_run(bridge, generation, kProtocol));
          }
          break;
      }
    } else if (seen.kill_requested) {
      // A kill is requested only together with its deadline; an absent one
      // counts as passed, so the wait stays bounded whatever happens.
      if (!seen.kill_deadline || now >= *seen.kill_deadline) {
        // `exit_killed` stays unset here, so a later wait polls the stored tree again and can
        // still settle the exit.
        BridgeLock state(bridge.state);
        BridgeRunState& run = bridge.run;
        if (run.generation == generation) {
          run.process_state = ProcessState::Failed;
          run.last_error_code = BridgeError(kUpstream);
          bridge.wake_all();
        }
        return unexpected(code_of(kUpstream));
      }
    } else if (now >= limit_deadline) {
      BridgeLock state(bridge.state);
      BridgeRunState& run = bridge.run;
      if (run.generation != generation) return unexpected(code_of(kOffline));
      // The lock was dropped after the snapshot, so the settled answer, the tree's end and the
      // kill request are all looked at afresh; a kill requested meanwhile keeps its own deadline.
      if (run.exit_killed) return settled_answer(run);
      if (!run.tree_exited && !run.kill_requested) {
        if (!run.process_tree) return unexpected(code_of(kUpstream));
        const auto killed = platform::kill_owned_process_tree(*run.process_tree);
        if (!killed) return unexpected(code_of(kUpstream));
        // Nothing to kill means the tree is ending by itself: the next poll
        // sees it, or the kill is asked again.
        if (*killed) {
          run.kill_requested = true;
          // Read from the clock again so that the full grace counts from the request: asked at
          // 5000 with a grace of 3000, the wait gives up at the first poll from 8000 on.
          run.kill_deadline = BridgeClock::now() + timings.kill_grace;
        }
        bridge.wake_all();
      }
    }
    std::this_thread::sleep_for(timings.poll_interval);
  }
}

BridgeError abandon_connector_run(WhatsAppBridgeState& bridge, std::uint64_t generation,
                                  std::string_view code) {
  require_no_bridge_lock("abandon_connector_run");
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  if (run.generation != generation) return code_of(kOffline);
  if (run.erasing_generation && *run.erasing_generation != generation) return code_of(kStore);
  BridgeError normalized = normalize_bridge_error_code(code);
  close_connector_stdin(run);
  // Releasing the tree ends whatever still runs in it.
  run.process_tree.reset();
  run.hello_seen = false;
  clear_current_qr(run);
  run.process_state = ProcessState::Failed;
  run.connector_state = ConnectorState::Disconnected;
  run.kill_requested = true;
  // Set even when the tree ended by itself. Later waits test this before they look for a tree, so
  // the released one is not missed.
  run.exit_killed = true;
  run.reader_outcome = ConnectorReaderOutcome::failed(normalized);
  run.last_error_code = normalized;
  if (run.erasing_generation != generation) release_registered_data_root(run);
  bridge.wake_all();
  return normalized;
}

Expected<void, BridgeError> kill_connector_tree(WhatsAppBridgeState& bridge, const BridgeHost& host,
                                                std::uint64_t generation) {
  require_no_bridge_lock("kill_connector_tree");
  const BridgeTimings timings = host.timings();
  std::optional<platform::OwnedProcessTree> tree;
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (run.generation != generation) return unexpected(code_of(kOffline));
    if (!run.process_tree) return {};
    tree = std::move(run.process_tree);
    // A moved-from optional still holds a value; without the reset, other functions would take the
    // emptied tree for a stored one.
    run.process_tree.reset();
    close_connector_stdin(run);
    run.hello_seen = false;
    run.process_state = ProcessState::Failed;
    clear_current_qr(run);
    run.last_error_code = BridgeError(kUpstream);
    run.kill_requested = true;
    run.kill_deadline.reset();
    // The tree is out of the state: no start may begin until its end is
    // recorded below.
    run.spawning = true;
    bridge.wake_all();
  }

  const TerminationTiming termination{timings.kill_grace, timings.poll_interval};
  const BridgeInstant give_up = BridgeClock::now() + timings.kill_bound;
  for (;;) {
    // The bound is checked only after an attempt, so even a bound of zero gives one try. A failed
    // attempt still ends the loop when the tree is found ended.
    if (terminate_owned_process_tree(*tree, termination)) break;
    const auto status = platform::try_wait_owned_process_tree(*tree);
    if (status && status->ended) break;
    if (BridgeClock::now() >= give_up) break;
    std::this_thread::sleep_for(timings.poll_interval);
  }
  // Ends whatever a tree that would not die still runs.
  tree->release();

  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // The tree has been dealt with by now, so this is success; the fields belong to another run and
  // are left alone.
  if (run.generation != generation) return {};
  close_connector_stdin(run);
  run.hello_seen = false;
  run.process_state = ProcessState::Failed;
  clear_current_qr(run);
  run.connector_state = ConnectorState::Disconnected;
  run.last_error_code = BridgeError(kUpstream);
  run.tree_exited = true;
  run.exit_killed = true;
  run.kill_requested = true;
  run.kill_deadline.reset();
  run.reader_outcome = ConnectorReaderOutcome::failed(kUpstream);
  // Cleared under the same lock that records the end, so whoever sees `spawning` false also sees
  // the exit settled.
  run.spawning = false;
  if (run.erasing_generation != generation) release_registered_data_root(run);
  bridge.wake_all();
  return {};
}

}  // namespace vk::whatsapp
