// The connector start against the fake connector (tests/peers/fake-connector),
// run through the build's connector program and keeper as the shell runs
// them, with the bridge's timings scaled down where a deadline is meant to
// pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "connector_fixture.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_start.hpp"
#include "whatsapp/connector_writer.hpp"

namespace vk::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::refusal;
using testing::RunView;
using vk::testing::ProcessId;

using StartTest = testing::ConnectorRunTest;

// Each row changes one thing in a starting run of generation 4 whose deadline is one second ahead,
// then asks both functions about it. The same `now` is passed in everywhere, so the answers don't
// depend on how long the test takes.
TEST(StartChecks, CurrentAndStaleStartsAreToldApart) {
  const BridgeInstant now = BridgeClock::now();
  BridgeRunState starting;
  starting.generation = 4;
  starting.process_state = ProcessState::Starting;
  starting.startup_deadline = now + 1s;
  struct Case {
    const char* name;
    std::function<void(BridgeRunState&)> change;
    bool current;
    // Compared only where `current` is false; the value in the "current" row is never looked at.
    std::string_view stale;
  };
  // The deadline rows set the edges. A deadline equal to `now` already counts as passed, and a
  // passed deadline gives kNoRuntime even if the run has failed meanwhile, where the other stale
  // starts give kOffline.
  const Case cases[] = {
      {"current", [](BridgeRunState&) {}, true, kOffline},
      {"generation moved on", [](BridgeRunState& run) { run.generation = 5; }, false, kOffline},
      {"stopping", [](BridgeRunState& run) { run.process_state = ProcessState::Stopping; }, false,
       kOffline},
      {"input closed", [](BridgeRunState& run) { run.stdin_closed = true; }, false, kOffline},
      {"no deadline", [](BridgeRunState& run) { run.startup_deadline.reset(); }, false, kOffline},
      {"deadline reached", [now](BridgeRunState& run) { run.startup_deadline = now; }, false,
       kNoRuntime},
      {"deadline reached while failed",
       [now](BridgeRunState& run) {
         run.startup_deadline = now - 1ms;
         run.process_state = ProcessState::Failed;
       },
       false, kNoRuntime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh run for each row, filled with the three fields the base sets, keeps one row's change
    // out of the next.
    BridgeRunState run;
    run.generation = starting.generation;
    run.process_state = starting.process_state;
    run.startup_deadline = starting.startup_deadline;
    c.change(run);
    EXPECT_EQ(connector_start_is_current(run, 4, now), c.current);
    if (!c.current) {
      EXPECT_EQ(stale_start_error(run, 4, now), c.stale);
    }
  }
}

// Both callers race for the same start. One of them creates generation 1 and the other joins it,
// yet each sends its own START, so the command numbers reach 2 while the generation stays at 1.
TEST_F(StartTest, AStoredSessionStartsOneGenerationForTwoCallersAndSyncs) {
  make_session();
  std::promise<Expected<BridgeCommandResult, BridgeError>> first;
  std::promise<Expected<BridgeCommandResult, BridgeError>> second;
  // Each start blocks until it has an answer, so both run on their own threads and hand the result
  // back through a promise.
  threads_.emplace_back([&] { first.set_value(start_stored_session(bridge_, host_)); });
  threads_.emplace_back([&] { second.set_value(start_stored_session(bridge_, host_)); });
  const auto a = vk::testing::get_within(first.get_future(), "the first start");
  const auto b = vk::testing::get_within(second.get_future(), "the second start");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(a->bridge_generation, 1U);
  EXPECT_EQ(b->bridge_generation, 1U);
  // Either caller may have written first, so the two ids are compared as a set and not in order.
  EXPECT_EQ((std::set<std::string>{a->request_id, b->request_id}),
            (std::set<std::string>{"native_1_1", "native_1_2"}));

  // Two STARTs, each answered with a whole sync ending in ready.
  ASSERT_TRUE(vk::testing::wait_until([&] { return events_of_type("STATE_CHANGED") == 6; }));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Running);
  EXPECT_EQ(run.connector_state, ConnectorState::Ready);
  EXPECT_TRUE(run.has_data_root);
  EXPECT_FALSE(run.spawning);
  const auto argv = read_log("argv.json");
  ASSERT_TRUE(argv);
  // Paths are compared in canonical form, so a temporary folder reached through a link still
  // matches what the connector was given.
  const std::string app_data = std::filesystem::canonical(runtime_.app_data_folder()).string();
  EXPECT_EQ(*argv,
            nlohmann::json::array({std::filesystem::canonical(runtime_.entry_script()).string(),
                                   "--app-data-root", app_data, "--browser-executable",
                                   std::filesystem::canonical(runtime_.browser_path()).string(),
                                   "--runtime-manifest",
                                   std::filesystem::canonical(runtime_.manifest_path()).string()}));

  // A running, handshaken connector is reused and nothing more is written.
  const auto again = ensure_connector_started(bridge_, host_);
  EXPECT_EQ(again, 1U);
  // Still 2, one for each START above: the reuse took no command number.
  EXPECT_EQ(view().command_sequence, 2U);
}

// The connector says nothing and has a detached child, so the start must give up by itself and end
// more than the process it spawned.
TEST_F(StartTest, AConnectorWithoutHelloFailsAtTheHelloDeadlineAndIsEnded) {
  write_scenario({{"noHello", true}, {"spawnGrandchildren", {{"count", 1}, {"detached", true}}}});
  auto timings = testing::generous_timings();
  // Of all the timings this one alone is shortened, so the hello wait is the one that runs out.
  timings.hello = 1500ms;
  use_timings(timings);
  std::vector<ProcessId> processes;
  // The ids are collected while the start stands at this step, when the processes are still alive
  // to report them; after the deadline the tree is gone.
  host_->set_step_hook([&](StartStep step) {
    if (step == StartStep::ProcessCreated) processes = reported_processes();
  });
  EXPECT_EQ(begin_pairing(bridge_, host_), refusal(kProtocol));
  // The connector and its one grandchild.
  EXPECT_EQ(processes.size(), 2U);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kProtocol));
  EXPECT_FALSE(run.has_tree);
}

// A start may not take over a run that still owns something. Each row leaves a single leftover in
// a failed run of generation 3, and the start must answer kDuplicate without touching the run, so
// the views before and after are equal.
TEST_F(StartTest, LeftoversOfAnEarlierRunRefuseAStart) {
  struct Case {
    const char* name;
    std::function<void(BridgeRunState&)> leave;
  };
  const Case cases[] = {
      {"tree",
       [](BridgeRunState& run) {
         auto spawned = platform::spawn_owned_process_tree(vk::testing::job_keeper(),
                                                           vk::testing::shell("exec sleep 60"));
         ASSERT_TRUE(spawned);
         run.process_tree.emplace(std::move(spawned->tree));
       }},
      {"standard input",
       [](BridgeRunState& run) {
         int fds[2];
         // O_CLOEXEC keeps both ends from being inherited by a program that is started while they
         // are open.
         ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
         ::close(fds[0]);
         // The run owns the write end from here on; the read end is closed already, as nothing is
         // to be read from it.
         run.stdin_handle.reset(fds[1]);
       }},
      {"spawning", [](BridgeRunState& run) { run.spawning = true; }},
      {"erasing generation", [](BridgeRunState& run) { run.erasing_generation = 3; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bridge state for every row, so that the leftover of the row before cannot be what
    // causes the refusal.
    bridge_ = std::make_shared<WhatsAppBridgeState>();
    {
      // The lock ends with this scope, before the view is taken and the start is called.
      BridgeLock state(bridge_->state);
      bridge_->run.generation = 3;
      bridge_->run.process_state = ProcessState::Failed;
      c.leave(bridge_->run);
    }
    const RunView before = view();
    EXPECT_EQ(ensure_connector_started(bridge_, host_), refusal(kDuplicate));
    EXPECT_EQ(view(), before);
  }
  // One check after the loop covers all four rows: the fake connector would have logged its
  // arguments had it been run.
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "argv.json"));
}

// The runtime is checked after the run has been reset for a new generation but before a process is
// made. The failure therefore uses up generation 1, clears `spawning` and leaves no connector log.
TEST_F(StartTest, ABrokenManifestSpawnsNothing) {
  runtime_.write_manifest("{}");
  EXPECT_EQ(begin_pairing(bridge_, host_), refusal(kNoRuntime));
  const RunView run = view();
  EXPECT_EQ(run.generation, 1U);
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kNoRuntime));
  EXPECT_FALSE(run.spawning);
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "argv.json"));
}

TEST_F(StartTest, ARuntimeCheckPastTheStartupDeadlineFailsStarterAndJoiner) {
  auto timings = testing::generous_timings();
  // The startup bound covers the runtime check as well, so 300 ms pass without any connector being
  // involved.
  timings.startup = 300ms;
  use_timings(timings);
  // The joiner runs while the starter is held after its runtime check; it
  // waits out the startup deadline and fails the generation.
  std::optional<Expected<std::uint64_t, BridgeError>> joined;
  host_->set_step_hook([&](StartStep step) {
    // The inner call runs inside the hook, which holds the outer one at this step until the inner
    // one has returned. By then the deadline has passed for both.
    if (step == StartStep::RuntimeVerified) joined = ensure_connector_started(bridge_, host_);
  });
  EXPECT_EQ(ensure_connector_started(bridge_, host_), refusal(kNoRuntime));
  // Empty if the hook never reached RuntimeVerified, in which case nothing was joined.
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, refusal(kNoRuntime));
  EXPECT_EQ(view().last_error_code, BridgeError(kNoRuntime));
  EXPECT_FALSE(std::filesystem::exists(log_folder() / "argv.json"));
}

// Closing the input makes the start stale between creating the process and installing its tree.
// The start then has to end a tree that the run never took over.
TEST_F(StartTest, InputClosedWhileTheProcessIsCreatedEndsTheWholeTree) {
  // The grandchildren detach, fork twice and ignore SIGTERM, so neither the parent link nor a
  // polite signal is enough to end them.
  write_scenario(
      {{"spawnGrandchildren",
        {{"count", 2}, {"detached", true}, {"doubleFork", true}, {"ignoreSigterm", true}}}});
  std::vector<ProcessId> processes;
  host_->set_step_hook([&](StartStep step) {
    if (step != StartStep::ProcessCreated) return;
    processes = reported_processes();
    // The writer lock is taken before the state lock, the order used wherever these tests hold
    // both.
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    close_connector_stdin(bridge_->run);
  });
  EXPECT_EQ(ensure_connector_started(bridge_, host_), refusal(kOffline));
  // The connector and its two grandchildren; with fewer ids the wait below would prove less than
  // it claims.
  EXPECT_EQ(processes.size(), 3U);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(processes); }));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kOffline));
  EXPECT_FALSE(run.has_tree);
  EXPECT_FALSE(run.spawning);
  EXPECT_FALSE(run.has_data_root);
}

// The pairing's own answer is ignored because the exit races with the write of BEGIN_PAIRING: it
// may succeed or be refused. What must hold is where the run ends up, and that is polled, since
// the exit is noticed on another thread.
TEST_F(StartTest, AConnectorThatExitsAfterHelloLeavesTheRunFailedOffline) {
  write_scenario({{"exitAfterHello", true}});
  (void)begin_pairing(bridge_, host_);
  EXPECT_TRUE(wait_for_state(ProcessState::Failed));
  EXPECT_TRUE(vk::testing::wait_until([&] { return !view().has_tree; }));
  EXPECT_EQ(view().last_error_code, BridgeError(kOffline));
}

// Whatever comes before HELLO and is no valid HELLO frame must fail the pairing with kProtocol,
// not leave it waiting for the hello deadline.
TEST_F(StartTest, FaultyOutputBeforeHelloIsAProtocolFailure) {
  struct Case {
    const char* name;
    nlohmann::json frame;
    bool exits_without_hello;
  };
  const Case cases[] = {
      {"not JSON", {{"text", "not json\n"}}, false},
      {"not UTF-8", {{"base64", "/3sK"}}, false},
      {"empty line", {{"text", "\n"}}, false},
      {"an event before HELLO",
       {{"text", R"({"v":1,"id":"s1","type":"STATE_CHANGED","payload":{"state":"pairing"}})"
                 "\n"}},
       false},
      {"output ending inside a frame", {{"text", "{\"v\":1"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json scenario{{"rawBeforeHello", nlohmann::json::array({c.frame})}};
    // A frame without its newline could still be completed while the connector lives. It becomes a
    // fault when the output ends, so this row makes the connector exit without a HELLO.
    if (c.exits_without_hello) {
      scenario["noHello"] = true;
      scenario["exitAfterHello"] = true;
    }
    begin_case(scenario);
    EXPECT_EQ(begin_pairing(bridge_, host_), refusal(kProtocol));
    // The reader's failure ends the tree after the start has answered.
    EXPECT_TRUE(wait_for_state(ProcessState::Failed));
    EXPECT_EQ(view().last_error_code, BridgeError(kProtocol));
  }
}

// Eight MiB is far more than a pipe holds. If nobody drained standard error, the connector would
// block on writing it and the run would not reach Ready.
TEST_F(StartTest, AFloodOnStandardErrorLeavesTheEventsIntact) {
  make_session();
  write_scenario({{"stderrFlood", 8 * 1024 * 1024}});
  const auto started = start_stored_session(bridge_, host_);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(
      vk::testing::wait_until([&] { return view().connector_state == ConnectorState::Ready; }));
  // The exact count shows that no event was lost and that nothing from standard error was taken
  // for one.
  EXPECT_EQ(host_->emitted().size(), 9U);
  EXPECT_EQ(view().process_state, ProcessState::Running);
}

TEST_F(StartTest, StandardErrorClosedEarlyLeavesTheReaderRunning) {
  make_session();
  write_scenario({{"closeStderrEarly", true}});
  const auto started = start_stored_session(bridge_, host_);
  ASSERT_TRUE(started) << started.error();
  ASSERT_TRUE(
      vk::testing::wait_until([&] { return view().connector_state == ConnectorState::Ready; }));
  // The end of standard error alone is not the end of the connector: the reader goes on and the
  // run still gets to Ready.
  EXPECT_EQ(view().reader_outcome, ConnectorReaderOutcome::running());
}

TEST_F(StartTest, AStaleTreeThatEndedUnsuccessfullyFailsACurrentRun) {
  {
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    // The first reset gives generation 1, the number passed to end_stale_connector_tree below.
    ASSERT_TRUE(reset_for_new_generation(*bridge_, BridgeClock::now(), 30s));
  }
  auto spawned =
      platform::spawn_owned_process_tree(vk::testing::job_keeper(), vk::testing::shell("exit 3"));
  ASSERT_TRUE(spawned);
  // The leader must have ended with its code 3 before the tree is handed over; otherwise the call
  // might have to end it, and the exit code would not decide the answer.
  ASSERT_TRUE(vk::testing::wait_for_end(spawned->tree));
  // The tree is moved in, so the call owns it and the test may not use it afterwards.
  EXPECT_EQ(end_stale_connector_tree(*bridge_, *host_, 1, std::move(spawned->tree)),
            refusal(kUpstream));
  const RunView run = view();
  EXPECT_EQ(run.process_state, ProcessState::Failed);
  EXPECT_EQ(run.last_error_code, BridgeError(kUpstream));
  EXPECT_FALSE(run.spawning);
  EXPECT_FALSE(run.has_tree);

  // A failed start of a generation that moved on changes nothing.
  const RunView before = view();
  // Generation 7 is not the run's generation 1, so neither the state nor the earlier kUpstream may
  // be replaced by kStore.
  fail_connector_start(*bridge_, 7, kStore);
  EXPECT_EQ(view(), before);
}

}  // namespace
}  // namespace vk::whatsapp
