// Ending a connector run on purpose, against the fake connector: the
// shutdown command, the profile erase, the terminal messages themselves,
// forwarding to a connector that stops reading, and the stop at exit.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.hpp"
#include "json/reader.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "whatsapp/connector_start.hpp"
#include "whatsapp/connector_stop.hpp"
#include "whatsapp/data_folders.hpp"
#include "whatsapp/profile_erase.hpp"
#include "whatsapp/renderer_forwarding.hpp"

namespace vk::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::refusal;
using testing::RunView;
using vk::testing::ProcessId;

// Shared by the stop tests: a way to get a paired connector, and waits that fit whether it will
// obey SHUTDOWN.
class StopTest : public testing::ConnectorRunTest {
 protected:
  // A running, handshaken connector of generation 1 (BEGIN_PAIRING written).
  std::vector<ProcessId> start_running() {
    const auto paired = begin_pairing(bridge_, host_);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that has to return one.
    EXPECT_TRUE(paired) << (paired ? "" : paired.error());
    return reported_processes();
  }

  // Long enough for a loaded machine's connector to read and log what it was
  // sent before the wait runs out (which it does in full only where the
  // connector ignores SHUTDOWN).
  BridgeTimings short_stop(BridgeTimings timings = testing::generous_timings()) {
    // The copy is changed and returned; it takes effect once the caller passes it to use_timings.
    timings.stop_wait = 2s;
    timings.exit_stop_wait = 2s;
    timings.kill_grace = 1s;
    return timings;
  }
  // Short waits only where the connector ignores SHUTDOWN and the wait is
  // meant to run out; one that exits is given the time a loaded machine needs.
  BridgeTimings stop_timings_for(const nlohmann::json& scenario) {
    // A scenario with hangOnShutdown gets the 2 s waits; one with shutdownExitCode 1 exits by
    // itself and keeps the generous ones.
    return scenario.contains("hangOnShutdown") ? short_stop() : testing::generous_timings();
  }

  // What an erase has to remove; the link test below puts a symlink in its place.
  [[nodiscard]] std::filesystem::path session_folder() const {
    return runtime_.app_data_folder() / "whatsapp-auth/session-velkor";
  }
};

TEST_F(StopTest, ShutdownEndsTheRunAsTheConnectorExits) {
  struct Case {
    const char* name;
    nlohmann::json scenario;
    // The result holds the generation, then whether the connector exited by itself, then whether a
    // session was erased. For a plain shutdown the last one stays false.
    Expected<BridgeStopResult, BridgeError> answer;
    ProcessState state;
    std::optional<BridgeError> last_error;
  };
  // A connector that hangs and has to be ended still gives a result, with false for its own exit,
  // although the run is recorded as failed with kUpstream. An exit code of 1 turns the answer
  // itself into that error.
  const Case cases[] = {
      {"exits by itself", nlohmann::json::object(), BridgeStopResult{1, true, false},
       ProcessState::Stopped, std::nullopt},
      {"hangs",
       {{"hangOnShutdown", true}},
       BridgeStopResult{1, false, false},
       ProcessState::Failed,
       BridgeError(kUpstream)},
      {"exits with 1",
       {{"shutdownExitCode", 1}},
       refusal(kUpstream),
       ProcessState::Failed,
       BridgeError(kUpstream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.scenario);
    use_timings(stop_timings_for(c.scenario));
    // The ids are read before the shutdown, while the processes can still be found.
    const auto processes = start_running();
    EXPECT_EQ(shutdown_connector(*bridge_, *host_), c.answer);
    const RunView run = view();
    EXPECT_EQ(run.process_state, c.state);
    EXPECT_EQ(run.last_error_code, c.last_error);
    EXPECT_FALSE(run.has_tree);
    EXPECT_TRUE(run.stdin_closed);
    // The same two commands in every row: a hanging connector is not sent a second SHUTDOWN.
    EXPECT_EQ(written_types(), (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
    EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  }
}

// Three stages are covered: no run, a run still waiting for HELLO, and the exit stop during that
// wait. None of them may put a byte on the connector's input.
TEST_F(StopTest, NothingIsWrittenToAConnectorThatIsNotRunningWithItsHandshake) {
  // No run at all.
  EXPECT_EQ(shutdown_connector(*bridge_, *host_), refusal(kOffline));
  const auto get = json::read_json(R"({"v":1,"id":"g","type":"REFRESH","payload":{}})");
  EXPECT_EQ(forward_renderer_command(*bridge_, *host_, *get), refusal(kOffline));

  // Starting, its tree up, no HELLO yet.
  write_scenario({{"noHello", true}});
  std::promise<Expected<std::uint64_t, BridgeError>> started;
  // This start blocks waiting for a HELLO that never comes, so it runs on its own thread until the
  // exit stop below releases it.
  threads_.emplace_back([&] { started.set_value(ensure_connector_started(bridge_, host_)); });
  const auto processes = reported_processes();
  // The process ids can be known before the run has its tree. Waiting for the tree keeps the
  // snapshot from changing by itself.
  ASSERT_TRUE(vk::testing::wait_until([&] { return view().has_tree; }));
  const RunView before = view();
  EXPECT_EQ(before.process_state, ProcessState::Starting);
  EXPECT_EQ(shutdown_connector(*bridge_, *host_), refusal(kOffline));
  EXPECT_EQ(forward_renderer_command(*bridge_, *host_, *get), refusal(kOffline));
  EXPECT_EQ(send_terminal_commands(*bridge_, *host_, 1, kShutdownList), refusal(kOffline));
  // None of the three refused calls may change the run or use up a command number.
  EXPECT_EQ(view(), before);

  // The exit ends it at once, without a SHUTDOWN.
  stop_connector_at_exit(*bridge_, *host_);
  EXPECT_FALSE(view().has_tree);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  // Ending the tree also frees the waiting start, which answers with an error.
  EXPECT_FALSE(vk::testing::get_within(started.get_future(), "the start"));
  EXPECT_EQ(stdin_log(), "");
}

// send_terminal_commands takes kShutdownList or kEraseList and nothing else. Other orders,
// repeats, an erase without its SHUTDOWN and an empty list are refused before the run is touched.
TEST_F(StopTest, TerminalMessagesAreOnlyTheTwoListsInOneWrite) {
  start_running();
  const std::string_view reversed[] = {kShutdownCommand, kDisconnectAndEraseCommand};
  const std::string_view twice[] = {kShutdownCommand, kShutdownCommand};
  const std::string_view erase_alone[] = {kDisconnectAndEraseCommand};
  // The pairing's QR comes after the answer; the snapshot must not race it.
  ASSERT_TRUE(vk::testing::wait_until([&] {
    // Both parts are needed: the QR must be stored, and the last numbered event must have been
    // emitted. Otherwise the snapshot could change between the two comparisons for reasons
    // unrelated to the refusals.
    const RunView run = view();
    return run.current_qr.has_value() && run.last_emitted_sequence == run.event_sequence;
  }));
  const RunView before = view();
  for (const auto list :
       {std::span<const std::string_view>(reversed), std::span<const std::string_view>(twice),
        std::span<const std::string_view>(erase_alone), std::span<const std::string_view>()}) {
    EXPECT_EQ(send_terminal_commands(*bridge_, *host_, 1, list), refusal(kProtocol));
  }
  EXPECT_EQ(view(), before);

  // An erase already recorded: both lines go out, then the run fails.
  {
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    // Set by hand, as if an erase of generation 1 were already under way.
    bridge_->run.erasing_generation = 1;
  }
  // Unlike the lists above, this one is valid and gets written, so the refusal can no longer leave
  // the run as it was: it fails and its tree is ended.
  EXPECT_EQ(send_terminal_commands(*bridge_, *host_, 1, kEraseList), refusal(kDuplicate));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kDuplicate));
  EXPECT_FALSE(run.has_tree);
}

// Follows a whole erase: session and run must both be gone, and the two closing commands must
// reach the connector as one write.
TEST_F(StopTest, AnEraseLogsOutDeletesTheSessionAndStops) {
  make_session();
  const auto started = start_stored_session(bridge_, host_);
  ASSERT_TRUE(started) << started.error();
  const auto processes = reported_processes();
  EXPECT_EQ(disconnect_and_erase(bridge_, host_), (BridgeStopResult{1, true, true}));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Stopped);
  EXPECT_EQ(run.connector_state, ConnectorState::Disconnected);
  EXPECT_FALSE(run.hello_seen);
  EXPECT_EQ(run.last_error_code, std::nullopt);
  // The mark of the erase is taken off again, as a later start would be refused while it is set.
  EXPECT_EQ(run.erasing_generation, std::nullopt);
  EXPECT_FALSE(run.has_data_root);
  // Asks the host about the stored session and doesn't rely on the result's own claim.
  EXPECT_EQ(has_stored_whatsapp_session(*host_), false);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));

  // The two lines arrived in one chunk, numbered one after the other.
  const std::string erase_lines =
      R"({"id":"native_1_2","payload":{},"type":"DISCONNECT_AND_ERASE","v":1})"
      "\n"
      R"({"id":"native_1_3","payload":{},"type":"SHUTDOWN","v":1})"
      "\n";
  EXPECT_EQ(written_types(),
            (std::vector<std::string>{"START", "DISCONNECT_AND_ERASE", "SHUTDOWN"}));
  EXPECT_TRUE(stdin_log().ends_with(erase_lines));
  // No chunk the connector read ends inside them.
  const std::size_t total = stdin_log().size();
  // The log holds the length of each read, so the running sum gives the offset at which each chunk
  // ended.
  std::istringstream chunks(vk::testing::read_file(log_folder() / "stdin-chunks.log"));
  std::size_t end = 0;
  for (std::size_t length = 0; chunks >> length;) {
    end += length;
    // The two lines take 69 and 57 bytes, 126 together, after a START line of 54, which makes 180
    // in all. A chunk may end at 54 or at 180; an end from 55 to 179 would mean that the pair was
    // split.
    EXPECT_FALSE(end > total - erase_lines.size() && end < total) << end;
  }
  // The lengths must add up to the whole input, or a chunk missing from the log could hide a
  // split.
  EXPECT_EQ(end, total);
}

// An erase counts only if the connector exits and the session is really gone. The first row breaks
// the second condition and gives kStore; the other breaks the first and gives kUpstream.
TEST_F(StopTest, AnEraseThatCannotBeConfirmedFailsTheRun) {
  struct Case {
    const char* name;
    nlohmann::json scenario;
    BridgeError code;
  };
  const Case cases[] = {
      {"session left in place", {{"eraseLeavesSession", true}}, BridgeError(kStore)},
      {"connector hangs", {{"hangOnShutdown", true}}, BridgeError(kUpstream)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    begin_case(c.scenario);
    use_timings(stop_timings_for(c.scenario));
    make_session();
    const auto processes = start_running();
    EXPECT_EQ(disconnect_and_erase(bridge_, host_), refusal(c.code));
    const RunView run = view();
    EXPECT_EQ(run.process_state, ProcessState::Failed);
    EXPECT_EQ(run.last_error_code, c.code);
    // Cleared on failure as well; left set, it would make the next start answer kDuplicate.
    EXPECT_EQ(run.erasing_generation, std::nullopt);
    EXPECT_FALSE(run.has_tree);
    EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  }
}

TEST_F(StopTest, AnEraseRefusesABusyLockAndALinkedSessionFolderBeforeWriting) {
  // Another erase holds the lock: nothing starts.
  std::promise<void> held;
  std::promise<void> done;
  std::thread other([&] {
    const BridgeLock erase(bridge_->erase_lock);
    // Signalled after the lock is taken, so the erase below is sure to find it held.
    held.set_value();
    done.get_future().wait();
  });
  vk::testing::get_within(held.get_future(), "the other erase, taking the lock");
  // The erase must answer at once. If it waited for the lock it would wait forever, because `done`
  // is set only after this call returns.
  EXPECT_EQ(disconnect_and_erase(bridge_, host_), refusal(kDuplicate));
  done.set_value();
  vk::testing::join_within(other, "the other thread");
  // The refusal came before any run was made, so no generation was used.
  EXPECT_EQ(view().generation, 0U);

  // The session folder is a link: the run is stopped, nothing more written.
  const auto processes = start_running();
  // This run is ended without a SHUTDOWN, so the connector must have logged BEGIN_PAIRING by now
  // or it might never do so.
  ASSERT_TRUE(vk::testing::wait_until([&] { return !written_types().empty(); }));
  const auto elsewhere = runtime_.temp_folder() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, session_folder());
  EXPECT_EQ(disconnect_and_erase(bridge_, host_), refusal(kStore));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kStore));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  EXPECT_EQ(written_types(), std::vector<std::string>{"BEGIN_PAIRING"});
  // The link's target is left alone: the erase did not follow the link.
  EXPECT_TRUE(std::filesystem::exists(elsewhere));
}

TEST_F(StopTest, ACommandTheConnectorDoesNotReadFailsTheRunAfterTheWriteBound) {
  write_scenario({{"noReadStdin", true}});
  auto timings = testing::generous_timings();
  // Just the write bound is short, so the failure below comes from the full pipe and not from
  // another deadline.
  timings.write = 500ms;
  use_timings(timings);
  const auto paired = begin_pairing(bridge_, host_);
  // BEGIN_PAIRING fits the pipe; the next command does not.
  ASSERT_TRUE(paired) << paired.error();
  // The body alone is 65,536 bytes, as much as a Linux pipe holds by default, and the unread
  // BEGIN_PAIRING already takes up part of that. The whole line can therefore never fit.
  nlohmann::json send = {{"v", 1},
                         {"id", "s-1"},
                         {"type", "SEND_MESSAGE"},
                         {"payload", {{"threadId", "t"}, {"body", std::string(65'536, 'b')}}}};
  const auto command = json::read_json(send.dump());
  EXPECT_EQ(forward_renderer_command(*bridge_, *host_, *command), refusal(kOffline));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kOffline));
}

TEST_F(StopTest, TheExitStopWritesOneShutdownAndEndsEveryTree) {
  // No connector ever started: nothing happens.
  stop_connector_at_exit(*bridge_, *host_);
  // The exit stop must not create a run just to stop it.
  EXPECT_EQ(view().generation, 0U);
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "stdin.log"));

  // Running: one SHUTDOWN, then a clean stop; a second pass does nothing.
  auto processes = start_running();
  stop_connector_at_exit(*bridge_, *host_);
  stop_connector_at_exit(*bridge_, *host_);
  EXPECT_EQ(view().process_state, ProcessState::Stopped);
  // Both passes together wrote a single SHUTDOWN; the second found the run already stopped.
  EXPECT_EQ(written_types(), (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
}

// The exit stop has to end the tree itself here, detached grandchild included, once its 2 s wait
// is over. The run then counts as failed, not stopped.
TEST_F(StopTest, TheExitStopEndsAConnectorThatIgnoresShutdown) {
  write_scenario(
      {{"hangOnShutdown", true}, {"spawnGrandchildren", {{"count", 1}, {"detached", true}}}});
  use_timings(short_stop());
  const auto processes = start_running();
  stop_connector_at_exit(*bridge_, *host_);
  EXPECT_FALSE(view().has_tree);
  EXPECT_EQ(view().process_state, ProcessState::Failed);
  EXPECT_EQ(written_types(), (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
}

TEST_F(StopTest, TheExitStopAfterAShutdownWritesNoSecondOne) {
  write_scenario({{"hangOnShutdown", true}});
  use_timings(short_stop());
  const auto processes = start_running();
  {
    // SHUTDOWN written, the run stopping, its tree still up.
    EXPECT_TRUE(send_terminal_commands(*bridge_, *host_, 1, kShutdownList));
  }
  // The write moves the run to Stopping but leaves its tree in place for whoever waits for the
  // exit.
  EXPECT_EQ(view().process_state, ProcessState::Stopping);
  stop_connector_at_exit(*bridge_, *host_);
  EXPECT_FALSE(view().has_tree);
  // Finding the run already stopping, the exit stop goes on to end the tree and does not repeat
  // the command.
  EXPECT_EQ(written_types(), (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
}

// A start is held just after its process was created, for longer than the exit is willing to wait.
// The exit must return all the same, and the start must clean up its own process when it goes on.
TEST_F(StopTest, TheExitGoesOnWhenASpawnOutlastsItsBound) {
  auto timings = testing::generous_timings();
  timings.exit_spawn_wait = 200ms;
  use_timings(timings);
  std::promise<void> reached;
  std::promise<void> release;
  // A shared_future can be captured by copy, which a plain future cannot.
  std::shared_future<void> released = release.get_future().share();
  std::vector<ProcessId> processes;
  host_->set_step_hook([&, released](StartStep step) {
    if (step != StartStep::ProcessCreated) return;
    // Stored before `reached` is set, so the ids are complete by the time the main thread goes on.
    processes = reported_processes();
    reached.set_value();
    released.wait();
  });
  std::promise<Expected<std::uint64_t, BridgeError>> started;
  threads_.emplace_back([&] { started.set_value(ensure_connector_started(bridge_, host_)); });
  vk::testing::get_within(reached.get_future(), "the start, at its process");

  stop_connector_at_exit(*bridge_, *host_);
  // The exit gave up waiting: the run is stopping with its input closed, while `spawning` still
  // belongs to the held start.
  EXPECT_EQ(view().process_state, ProcessState::Stopping);
  EXPECT_TRUE(view().stdin_closed);
  EXPECT_TRUE(view().spawning);

  // The held spawn may not install its tree: it ends it instead.
  release.set_value();
  EXPECT_FALSE(vk::testing::get_within(started.get_future(), "the start"));
  EXPECT_FALSE(view().has_tree);
  EXPECT_FALSE(processes.empty());
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  // No command may have been written, not even a SHUTDOWN.
  EXPECT_EQ(stdin_log(), "");
}

}  // namespace
}  // namespace vk::whatsapp
