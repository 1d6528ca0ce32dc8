/*
 * Brings up the external connector process for one run generation and returns that generation once
 * its HELLO has gone out. A public body calls ensure_connector_started, which picks or resets the
 * generation under the locks, lets spawn_connector do the file and process work with no lock held,
 * then waits until the stdout thread has moved the run on. Because the locks are dropped in
 * between, a step that retakes them compares the generation before it changes the run. Where both
 * locks are needed, writer is taken before state. A tree that was spawned but may not be kept goes
 * to end_stale_connector_tree.
 */
#include "whatsapp/connector_start.hpp"

#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "json/text_rules.hpp"
#include "platform/path_text.hpp"
#include "platform/pipe_io.hpp"
#include "platform/thread.hpp"
#include "whatsapp/bridge_locks.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_reader.hpp"
#include "whatsapp/connector_writer.hpp"
#include "whatsapp/process_tree.hpp"
#include "whatsapp/runtime_manifest.hpp"

namespace vk::whatsapp {
namespace {

// A path as the connector's command line carries it: its bytes, which must be
// well-formed UTF-8 text.
Expected<std::string, BridgeError> path_text(const std::filesystem::path& path) {
  auto text = platform::utf8_path(path);
  if (!text || !is_well_formed_utf8(*text)) return unexpected(BridgeError(kNoRuntime));
  return std::move(*text);
}

}  // namespace

bool connector_start_is_current(const BridgeRunState& run, std::uint64_t generation,
                                BridgeInstant now) noexcept {
  return run.generation == generation && run.process_state == ProcessState::Starting &&
         !run.stdin_closed && run.startup_deadline.has_value() && now < *run.startup_deadline;
}

BridgeError stale_start_error(const BridgeRunState& run, std::uint64_t generation,
                              BridgeInstant now) {
  // The deadline counts as reached at equality, matching the strict comparison in
  // connector_start_is_current. With a deadline of 100, now = 99 is still current, while now = 100
  // is refused and gives kNoRuntime. After the commit in spawn_connector the startup deadline is
  // empty, so a refusal then gives kOffline.
  if (run.generation == generation && run.startup_deadline && now >= *run.startup_deadline) {
    return BridgeError(kNoRuntime);
  }
  return BridgeError(kOffline);
}

Expected<void, BridgeError> register_data_root(BridgeRunState& run, std::uint64_t generation,
                                               std::shared_ptr<const ConnectorDataRoot> root,
                                               BridgeInstant now) {
  // A root that is already registered is refused even while the start is still current. The
  // deadline has not passed in that case, so the error comes out as kOffline.
  if (!connector_start_is_current(run, generation, now) || run.registered_data_root) {
    return unexpected(stale_start_error(run, generation, now));
  }
  // Verified before either field is written, so a failure leaves the run as it was.
  if (auto verified = verify_connector_data_root(*root); !verified) {
    return unexpected(std::move(verified.error()));
  }
  run.registered_data_root = std::move(root);
  run.registered_data_root_generation = generation;
  return {};
}

Expected<void, BridgeError> end_stale_connector_tree(WhatsAppBridgeState& bridge,
                                                     const BridgeHost& host,
                                                     std::uint64_t generation,
                                                     platform::OwnedProcessTree tree) {
  require_no_bridge_lock("end_stale_connector_tree");
  const BridgeTimings timings = host.timings();
  const TerminationTiming termination{timings.kill_grace, timings.poll_interval};
  bool ended_with_failure = false;
  // Tries 1 and 2 only mark the run failed and sleep. Try 3 is the first that may hand the tree to
  // the run, and try 10 gives up before sleeping, so there are at most nine sleeps.
  for (unsigned attempt = 1;; ++attempt) {
    if (terminate_owned_process_tree(tree, termination)) break;
    // The termination can report failure although the tree is already gone. Polling tells the two
    // apart, so an ended tree is not retried but still counts as a failure.
    if (auto polled = platform::try_wait_owned_process_tree(tree); polled && polled->ended) {
      ended_with_failure = true;
      break;
    }
    {
      BridgeLock writer(bridge.writer);
      BridgeLock state(bridge.state);
      BridgeRunState& run = bridge.run;
      if (run.generation == generation) {
        // Set on the first failed try rather than after the last, so callers waiting in
        // ensure_connector_started get the error at once instead of sitting through the retries.
        run.process_state = ProcessState::Failed;
        run.last_error_code = BridgeError(kUpstream);
        if (attempt >= 3 && !run.stdin_closed) {
          // The run's own exit and kill paths end it from here on.
          run.process_tree.reset();
          // The tree is moved away here, so this path returns directly and must not reach the
          // release at the end. Once stored, process_tree takes over from spawning in making a new
          // start answer kDuplicate.
          run.process_tree.emplace(std::move(tree));
          run.spawning = false;
          bridge.wake_all();
          return unexpected(BridgeError(kUpstream));
        }
      }
      bridge.wake_all();
    }
    if (attempt >= kStaleTreeAttempts) {
      // Releasing the tree makes its keeper kill whatever still runs in it.
      ended_with_failure = true;
      break;
    }
    // Sleeps with both locks released, so other threads can work on the bridge between tries.
    std::this_thread::sleep_for(timings.poll_interval);
  }
  {
    BridgeLock writer(bridge.writer);
    BridgeLock state(bridge.state);
    BridgeRunState& run = bridge.run;
    if (run.generation == generation) {
      // Cleared only now that the tries are over. Until then the run may already read Failed, and
      // a set spawning is what keeps ensure_connector_started from resetting to a new generation
      // beside the old tree.
      run.spawning = false;
      if (ended_with_failure) {
        run.process_state = ProcessState::Failed;
        run.last_error_code = BridgeError(kUpstream);
      }
      bridge.wake_all();
    }
  }
  tree.release();
  if (ended_with_failure) return unexpected(BridgeError(kUpstream));
  return {};
}

// The output is unwanted but must still be read: a connector writing to a full pipe nobody empties
// would block.
void drain_connector_stderr(platform::OsHandle error) noexcept {
  std::vector<char> chunk(kStderrReadChunkBytes);
  for (;;) {
    const auto got = platform::read_pipe(error, chunk);
    if (!got || *got == 0) break;
  }
}

Expected<void, BridgeError> spawn_connector(const std::shared_ptr<WhatsAppBridgeState>& bridge,
                                            const std::shared_ptr<const BridgeHost>& host,
                                            std::uint64_t generation) {
  require_no_bridge_lock("spawn_connector");
  WhatsAppBridgeState& shared = *bridge;
  const BridgeTimings timings = host->timings();

  // 1-5: the runtime, the data root and its folders, all checked unlocked.
  auto runtime = verify_connector_runtime(*host);
  if (!runtime) return unexpected(BridgeError(kNoRuntime));
  host->start_step_reached(StartStep::RuntimeVerified);
  auto prepared = prepare_connector_data_root(*host);
  if (!prepared) return unexpected(std::move(prepared.error()));
  if (auto verified = verify_connector_data_root(*prepared); !verified) {
    return unexpected(std::move(verified.error()));
  }
  if (auto folders = ensure_connector_data_folders(prepared->canonical_path); !folders) {
    return unexpected(std::move(folders.error()));
  }
  // Checked again because making the folders worked inside the root with no lock held; the root
  // must still be the one verified before.
  if (auto verified = verify_connector_data_root(*prepared); !verified) {
    return unexpected(std::move(verified.error()));
  }
  auto app_data_text = path_text(prepared->canonical_path);
  if (!app_data_text) return unexpected(std::move(app_data_text.error()));
  // The path text above has to be taken first, as this move empties prepared. Sharing one const
  // object lets the run keep the very root that was checked here.
  const auto data_root = std::make_shared<const ConnectorDataRoot>(std::move(*prepared));

  // 6-8: the command line.
  const auto program = host->connector_program();
  const auto keeper = host->job_keeper_program();
  if (!program || !keeper) return unexpected(BridgeError(kNoRuntime));
  auto entry_text = path_text(runtime->entry_script);
  auto browser_text = path_text(runtime->browser_executable);
  auto manifest_text = path_text(runtime->manifest);
  if (!entry_text || !browser_text || !manifest_text) return unexpected(BridgeError(kNoRuntime));
  const platform::TreeCommand command{
      *program,
      {std::move(*entry_text), "--app-data-root", std::move(*app_data_text), "--browser-executable",
       std::move(*browser_text), "--runtime-manifest", std::move(*manifest_text)}};

  // 9-10: is the start still wanted before a process exists?
  {
    // Spares creating a process for a start that is already over. It does not replace the check
    // after the spawn, since the locks are dropped again in between.
    BridgeLock writer(shared.writer);
    BridgeLock state(shared.state);
    const BridgeInstant now = BridgeClock::now();
    if (!connector_start_is_current(shared.run, generation, now)) {
      return unexpected(stale_start_error(shared.run, generation, now));
    }
  }
  // 11-13: the process, unlocked.
  if (auto verified = verify_connector_data_root(*data_root); !verified) {
    return unexpected(BridgeError(kStore));
  }
  auto spawned = platform::spawn_owned_process_tree(*keeper, command);
  if (!spawned) return unexpected(BridgeError(kNoRuntime));
  if (!spawned->stdin_write.valid() || !spawned->stdout_read.valid() ||
      !spawned->stderr_read.valid()) {
    // The run does not know this tree yet, so no exit path of the run would end it; it is shut
    // down here.
    spawned->stdin_write.reset();
    spawned->stdout_read.reset();
    spawned->stderr_read.reset();
    (void)shutdown_owned_process_tree(std::move(spawned->tree),
                                      TerminationTiming{timings.kill_grace, timings.poll_interval});
    return unexpected(BridgeError(kNoRuntime));
  }
  // Taken out so that the tree can be moved on its own. If the start is refused, these locals
  // close the pipe ends when the function returns.
  platform::OsHandle stdin_write = std::move(spawned->stdin_write);
  platform::OsHandle stdout_read = std::move(spawned->stdout_read);
  platform::OsHandle stderr_read = std::move(spawned->stderr_read);
  host->start_step_reached(StartStep::ProcessCreated);

  // 14-17: confirm and commit.
  std::optional<BridgeError> refused;
  {
    BridgeLock writer(shared.writer);
    BridgeLock state(shared.state);
    BridgeRunState& run = shared.run;
    const BridgeInstant now = BridgeClock::now();
    // The spawn may have outlasted the deadline, or the run may have been stopped meanwhile. The
    // same now goes to register_data_root, so its own check cannot disagree about the time.
    if (connector_start_is_current(run, generation, now)) {
      if (auto registered = register_data_root(run, generation, data_root, now); !registered) {
        refused = std::move(registered.error());
      }
    } else {
      refused = stale_start_error(run, generation, now);
    }
    if (!refused) {
      // Tree, standard input and deadline are stored in one locked section, so no other thread
      // sees a run with only some of them. The process state stays Starting here.
      run.process_tree.reset();
      run.process_tree.emplace(std::move(spawned->tree));
      run.stdin_handle = std::move(stdin_write);
      run.spawning = false;
      run.reader_outcome = ConnectorReaderOutcome::running();
      // Counted from a fresh clock reading, so time spent verifying the root is not taken from the
      // handshake. Setting it in the same section that clears the startup deadline means a waiter
      // finds one of the two set.
      run.hello_deadline = BridgeClock::now() + timings.hello;
      run.startup_deadline.reset();
      shared.wake_all();
    }
  }
  if (refused) {
    BridgeError error = std::move(*refused);
    // A failure to end the tree replaces the reason for the refusal; after a clean end the
    // original reason is returned.
    if (auto ended = end_stale_connector_tree(shared, *host, generation, std::move(spawned->tree));
        !ended) {
      error = std::move(ended.error());
    }
    return unexpected(std::move(error));
  }

  // 18-20: the two detached threads; each owns what it is given.
  try {
    std::thread([bridge, host, generation, output = std::move(stdout_read)]() mutable {
      platform::set_current_thread_name(kStdoutThreadName);
      (void)read_connector_events(bridge, generation, std::move(output), host);
    }).detach();
  } catch (const std::system_error&) {
    // No reader exists to record its own end, so the outcome set to running at the commit is
    // replaced here, before the generation is failed.
    record_reader_outcome(shared, generation, ConnectorReaderOutcome::failed(kNoRuntime));
    fail_bridge(shared, *host, generation, kNoRuntime);
    return unexpected(BridgeError(kNoRuntime));
  }
  try {
    std::thread([error = std::move(stderr_read)]() mutable {
      platform::set_current_thread_name(kStderrThreadName);
      drain_connector_stderr(std::move(error));
    }).detach();
  } catch (const std::system_error&) {
    // The reader thread is already running at this point and records its own outcome, so only the
    // generation is failed.
    fail_bridge(shared, *host, generation, kNoRuntime);
    return unexpected(BridgeError(kNoRuntime));
  }
  return {};
}

void fail_connector_start(WhatsAppBridgeState& bridge, std::uint64_t generation,
                          std::string_view code) {
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // The locks were free since the failure, so a newer run may be in place and must not be marked.
  // A stored tree or standard input is left alone, and either one makes the next start answer
  // kDuplicate.
  if (run.generation != generation) return;
  run.process_state = ProcessState::Failed;
  run.hello_seen = false;
  run.spawning = false;
  clear_current_qr(run);
  run.last_error_code = normalize_bridge_error_code(code);
  bridge.wake_all();
}

Expected<std::uint64_t, BridgeError> ensure_connector_started(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host) {
  require_no_bridge_lock("ensure_connector_started");
  WhatsAppBridgeState& shared = *bridge;
  std::uint64_t generation = 0;
  bool spawn = false;
  {
    BridgeLock writer(shared.writer);
    BridgeLock state(shared.state);
    BridgeRunState& run = shared.run;
    switch (run.process_state) {
      case ProcessState::Stopping:
        return unexpected(BridgeError(kOffline));
      case ProcessState::Running:
        if (!run.hello_seen) return unexpected(BridgeError(kOffline));
        generation = run.generation;
        break;
      case ProcessState::Starting:
        generation = run.generation;
        break;
      case ProcessState::Stopped:
      case ProcessState::Failed: {
        // A stopped or failed run can still own a process, a pipe, a spawn under way or a profile
        // erase. Resetting now would mix those with the new generation.
        if (run.process_tree || run.stdin_handle.valid() || run.spawning ||
            run.erasing_generation) {
          return unexpected(BridgeError(kDuplicate));
        }
        // Done under both locks, so of several simultaneous callers one becomes the spawner and
        // the others find the run Starting and join it.
        auto reset = reset_for_new_generation(shared, BridgeClock::now(), host->timings().startup);
        if (!reset) return unexpected(std::move(reset.error()));
        generation = *reset;
        spawn = true;
        break;
      }
    }
  }
  if (spawn) {
    if (auto spawned = spawn_connector(bridge, host, generation); !spawned) {
      // Must come before the return below, which moves the error out.
      fail_connector_start(shared, generation, spawned.error());
      return unexpected(std::move(spawned.error()));
    }
  }

  // Wait for the handshake of `generation`; the deadline is chosen afresh on
  // every pass, as the commit replaces the startup deadline by the hello one.
  BridgeError missed;
  {
    // Takes state alone: the reader's tail needs writer to deliver HELLO, so holding writer here
    // would block the very event being waited for.
    BridgeLock state(shared.state);
    if (shared.run.generation != generation) return unexpected(BridgeError(kOffline));
    for (;;) {
      switch (shared.run.process_state) {
        case ProcessState::Running:
          // A handshake that was seen but not yet emitted is not enough; the sequence stays 0
          // until an emission has been committed.
          if (shared.run.hello_seen && shared.run.last_emitted_sequence != 0) return generation;
          break;
        case ProcessState::Starting:
          break;
        case ProcessState::Stopped:
        case ProcessState::Stopping:
        case ProcessState::Failed:
          return unexpected(shared.run.last_error_code.value_or(BridgeError(kOffline)));
      }
      BridgeInstant deadline;
      if (shared.run.hello_deadline) {
        deadline = *shared.run.hello_deadline;
        missed = BridgeError(kProtocol);
      } else if (shared.run.startup_deadline) {
        deadline = *shared.run.startup_deadline;
        missed = BridgeError(kNoRuntime);
      } else {
        return unexpected(BridgeError(kNoRuntime));
      }
      // Tested after the process state, so a handshake that lands just as the deadline passes
      // still succeeds.
      if (BridgeClock::now() >= deadline) break;
      (void)state.wait_until(shared.changed, deadline);
      if (shared.run.generation != generation) return unexpected(BridgeError(kOffline));
    }
  }
  // Runs after the scope above has released state, because fail_bridge may block while it ends a
  // stored tree. missed matches whichever deadline was chosen on the last pass.
  fail_bridge(shared, *host, generation, missed);
  return unexpected(std::move(missed));
}

Expected<BridgeCommandResult, BridgeError> start_stored_session(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host) {
  auto session = has_stored_whatsapp_session(*host);
  if (!session) return unexpected(std::move(session.error()));
  if (!*session) return unexpected(BridgeError(kRelink));
  auto generation = ensure_connector_started(bridge, host);
  if (!generation) return unexpected(std::move(generation.error()));
  return send_native_command(*bridge, *host, *generation, kStartCommand);
}

Expected<BridgeCommandResult, BridgeError> begin_pairing(
    const std::shared_ptr<WhatsAppBridgeState>& bridge,
    const std::shared_ptr<const BridgeHost>& host) {
  auto generation = ensure_connector_started(bridge, host);
  if (!generation) return unexpected(std::move(generation.error()));
  return send_native_command(*bridge, *host, *generation, kBeginPairingCommand);
}

std::chrono::milliseconds start_body_bound(const BridgeTimings& timings) noexcept {
  // A failure on the way ends a tree (kill bound, exit grace) at most twice:
  // once for the start, once for the write.
  const auto ending = timings.kill_bound + timings.kill_grace + timings.exit_grace;
  return timings.startup + timings.hello + timings.write + 2 * ending + std::chrono::seconds(30);
}

}  // namespace vk::whatsapp
