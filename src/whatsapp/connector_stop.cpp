/*
 * Ends a connector run by writing its last control messages, closing its standard input and
 * waiting for its process tree to exit. The explicit shutdown and the exit stop both go through
 * send_terminal_commands, which takes the input handle out of the run, writes with the state lock
 * released, then takes that lock again to mark the run stopping. Where both locks are needed,
 * writer is taken before state. Each function works on the generation it read under the lock, so a
 * run that was replaced meanwhile is noticed.
 */
#include "whatsapp/connector_stop.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_writer.hpp"

namespace vk::whatsapp {
namespace {

// Gives the bare unexpected, which converts to any Expected with this error type, so functions
// with different value types share it.
tl::unexpected<BridgeError> failure(std::string_view code) {
  return tl::unexpected(BridgeError(code));
}

// With both end iterators given, std::equal also compares lengths: DISCONNECT_AND_ERASE without
// the SHUTDOWN after it does not match the erase list.
bool is_list(std::span<const std::string_view> types, std::span<const std::string_view> allowed) {
  return std::equal(types.begin(), types.end(), allowed.begin(), allowed.end());
}

// After the lines were written: the run must still be the one written to,
// hold its tree, and have no handle put back meanwhile; it then becomes
// stopping (and, for the erase, the erasing one).
Expected<void, BridgeError> complete_terminal_commands(WhatsAppBridgeState& bridge,
                                                       std::uint64_t generation, bool erase) {
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // The state lock was free during the write, so what held before it is tested again. A valid
  // handle here means another holder put one back, and the input could then not be closed for
  // good.
  if (run.generation != generation || run.stdin_handle.valid()) return failure(kOffline);
  if (!run.process_tree) return failure(kOffline);
  if (erase) {
    // Reached after both lines went out, so this refusal does not take them back; the caller fails
    // the run with the code.
    if (run.erasing_generation) return failure(kDuplicate);
    if (auto stopping = mark_bridge_stopping(bridge, generation); !stopping) return stopping;
    // Recorded after the marking succeeded, so a refused marking leaves no erasing generation
    // behind.
    run.erasing_generation = generation;
  } else {
    if (auto stopping = mark_bridge_stopping(bridge, generation); !stopping) return stopping;
  }
  bridge.wake_all();
  return {};
}

}  // namespace

Expected<void, BridgeError> send_terminal_commands(WhatsAppBridgeState& bridge,
                                                   const BridgeHost& host, std::uint64_t generation,
                                                   std::span<const std::string_view> types) {
  require_no_bridge_lock("send_terminal_commands");
  const bool erase = is_list(types, kEraseList);
  if (!erase && !is_list(types, kShutdownList)) return failure(kProtocol);

  std::string buffer;
  platform::OsHandle handle;
  // Held across numbering, write and close; send_native_command takes the same lock, so its lines
  // cannot fall in between.
  BridgeLock writer(bridge.writer);
  {
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (!takes_commands(run, generation)) return failure(kOffline);
    // All lines are prepared before the handle is touched. With generation 3 and sequence 4, the
    // erase list becomes native_3_5 for the erase and native_3_6 for the shutdown, joined in one
    // buffer.
    for (const std::string_view type : types) {
      auto id = next_native_command_id(bridge);
      if (!id) return failure(kProtocol);
      auto line = encode_native_command_line(*id, type);
      if (!line) return failure(kProtocol);
      buffer += *line;
    }
    // Taking the handle out lets the write block without the state lock; until the end of the run
    // other code finds no input stored.
    handle = std::move(run.stdin_handle);
  }
  if (!handle.valid()) {
    // The writer lock is released before fail_bridge on each failure path, as that call is made
    // with no bridge lock held.
    writer.unlock();
    fail_bridge(bridge, host, generation, kOffline);
    return failure(kOffline);
  }
  // One write: the connector sees the whole list or, after a failure, at
  // most a cut line and the end of its input.
  auto written = write_connector_line(std::move(handle), buffer, host.timings().write);
  // The write consumed the handle and closed it on failure, so there is nothing left to close
  // here.
  if (!written) {
    writer.unlock();
    fail_bridge(bridge, host, generation, written.error());
    return unexpected(std::move(written.error()));
  }
  // The run is marked stopping while the input is still open, so the state already says so when
  // the connector sees the end of input. The result is looked at after the close, which therefore
  // happens on failure too.
  auto completed = complete_terminal_commands(bridge, generation, erase);
  // Closed for good: the end of input tells the connector nothing follows.
  written->reset();
  writer.unlock();
  if (!completed) {
    fail_bridge(bridge, host, generation, completed.error());
    return completed;
  }
  return {};
}

Expected<BridgeStopResult, BridgeError> shutdown_connector(WhatsAppBridgeState& bridge,
                                                           const BridgeHost& host) {
  require_no_bridge_lock("shutdown_connector");
  std::uint64_t generation = 0;
  {
    BridgeLock state(bridge.state);
    if (bridge.run.process_state != ProcessState::Running || !bridge.run.hello_seen) {
      return failure(kOffline);
    }
    // Copied out because the lock must be released before sending. If another run starts in the
    // gap, takes_commands refuses this generation.
    generation = bridge.run.generation;
  }
  if (auto sent = send_terminal_commands(bridge, host, generation, kShutdownList); !sent) {
    return unexpected(std::move(sent.error()));
  }
  auto killed = wait_for_connector_exit(bridge, host, generation, host.timings().stop_wait);
  if (!killed) return unexpected(std::move(killed.error()));
  // The wait gives true when it had to end the tree, so graceful is its negation.
  return BridgeStopResult{generation, !*killed, false};
}

Expected<void, BridgeError> send_connector_shutdown(WhatsAppBridgeState& bridge,
                                                    const BridgeHost& host,
                                                    std::uint64_t generation) {
  auto sent = send_terminal_commands(bridge, host, generation, kShutdownList);
  if (sent) return {};
  // The tree is ended even when the send was refused before a byte was written, because the exit
  // cannot leave it running.
  if (auto killed = kill_connector_tree(bridge, host, generation); !killed) return killed;
  return sent;
}

namespace {

// Phase 1: a start between its reset and its tree entering the state.
void settle_spawn_at_exit(WhatsAppBridgeState& bridge, const BridgeHost& host) {
  std::optional<std::uint64_t> spawning;
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    // A run whose tree is already installed is left to the second phase, which can end that tree
    // directly.
    if (!run.process_tree && run.spawning) {
      // Recorded whatever the process state, so a spawn already marked stopping is waited for as
      // well.
      spawning = run.generation;
      if (run.process_state == ProcessState::Starting) {
        // A spawn that comes to install its tree now disposes of it.
        run.stdin_closed = true;
        run.process_state = ProcessState::Stopping;
        run.hello_seen = false;
        clear_current_qr(run);
        bridge.wake_all();
      }
    }
  }
  if (!spawning) return;
  // Bounded, so the exit never hangs on a spawn that does not settle.
  const BridgeInstant deadline = BridgeClock::now() + host.timings().exit_spawn_wait;
  BridgeLock state(bridge.state);
  // A change of generation or a cleared spawning flag ends the wait. A wake that comes early goes
  // round and tests both again; the return needs a failed wait and a clock at or past the
  // deadline.
  while (bridge.run.generation == *spawning && bridge.run.spawning) {
    if (!state.wait_until(bridge.changed, deadline) && BridgeClock::now() >= deadline) return;
  }
}

// What to do is decided under the locks and done after their release, since sending and waiting
// take bridge locks themselves.
enum class ExitAction : std::uint8_t { Nothing, Wait, Shutdown, EndNow };

}  // namespace

void stop_connector_at_exit(WhatsAppBridgeState& bridge, const BridgeHost& host) {
  require_no_bridge_lock("stop_connector_at_exit");
  settle_spawn_at_exit(bridge, host);

  ExitAction action = ExitAction::Nothing;
  std::uint64_t generation = 0;
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    // Without a tree there is nothing to end; this is also the way out after a spawn that did not
    // settle in time.
    if (!run.process_tree) return;
    generation = run.generation;
    switch (run.process_state) {
      case ProcessState::Stopping:
        action = ExitAction::Wait;
        break;
      case ProcessState::Running:
      case ProcessState::Starting:
        // SHUTDOWN needs an accepted handshake. A starting run, or a running one without its
        // hello, goes on to the direct end below.
        if (run.process_state == ProcessState::Running && run.hello_seen) {
          action = ExitAction::Shutdown;
          break;
        }
        (void)mark_bridge_stopping(bridge, generation);
        close_connector_stdin(run);
        action = ExitAction::EndNow;
        break;
      case ProcessState::Stopped:
      case ProcessState::Failed:
        // A run recorded as stopped or failed can still hold a tree, as the check above has just
        // shown; it returns to stopping until that tree is gone.
        run.process_state = ProcessState::Stopping;
        clear_current_qr(run);
        close_connector_stdin(run);
        bridge.wake_all();
        action = ExitAction::EndNow;
        break;
    }
  }

  const BridgeTimings timings = host.timings();
  bool failed = false;
  switch (action) {
    case ExitAction::Nothing:
      return;
    case ExitAction::Shutdown:
      // A failed send has ended the tree already.
      if (!send_connector_shutdown(bridge, host, generation)) return;
      // The negation tests for an error, not the bool inside: a wait that ran out and ended the
      // tree itself counts as success.
      failed = !wait_for_connector_exit(bridge, host, generation, timings.exit_stop_wait);
      break;
    case ExitAction::Wait:
      failed = !wait_for_connector_exit(bridge, host, generation, timings.exit_stop_wait);
      break;
    case ExitAction::EndNow:
      // A zero bound leaves the connector no time to exit by itself.
      failed = !wait_for_connector_exit(bridge, host, generation, std::chrono::milliseconds(0));
      break;
  }
  // Last attempt after a wait that gave an error; its result is dropped because the exit goes on
  // either way.
  if (failed) (void)kill_connector_tree(bridge, host, generation);
}

}  // namespace vk::whatsapp
