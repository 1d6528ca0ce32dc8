// How connector runs end: the exit wait over real process trees, failing a
// run, and the kill path.
#include "whatsapp/connector_exit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/pipe.hpp"
#include "process_bridge_fixture.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"

namespace vk::whatsapp {
namespace {

using namespace std::chrono_literals;
using BridgeTest = testing::ProcessBridgeTest;
using testing::OutputDrain;
using vk::testing::shell;
using Kind = ConnectorReaderOutcome::Kind;

using ExitAnswer = Expected<bool, BridgeError>;

// The stale-run tests use 6 and 8, the neighbours on both sides. Staying above zero keeps the
// unsigned kGeneration - 1 from wrapping.
constexpr std::uint64_t kGeneration = 7;

// A successful answer, where the bool tells whether the tree had to be killed: false when it
// exited on its own, true when it was ended.
ExitAnswer killed(bool value) { return value; }
ExitAnswer failed_with(std::string_view code) { return testing::refusal(code); }

class ExitWait : public BridgeTest {};

TEST_F(ExitWait, SettlesHowTheRunEnded) {
  struct Case {
    const char* name;
    platform::TreeCommand leader;
    // The test's reader records EndedWhileStopping at end of output; without
    // it the reader stays Running.
    bool reader_ends;
    // Marked stopping with its input closed, as after SHUTDOWN; otherwise
    // only marked stopping, its input kept open.
    bool close_input;
    // Time the tree gets to exit. Cases that end by themselves have 30s to spare, while 0ms on a
    // live tree turns the wait straight into a kill.
    std::chrono::milliseconds limit;
    // Time the reader gets to report its outcome. It is cut to 200ms only where the reader never
    // ends, since that case has to sit the grace out.
    std::chrono::milliseconds exit_grace;
    ExitAnswer expected;
    ProcessState state_after;
    // Code left on the record, which can be set even when the answer is a success: the 0ms case
    // answers killed(true) yet records kUpstream.
    std::optional<std::string_view> error_after;
  };
  const auto grace = testing::generous_timings().exit_grace;
  const Case cases[] = {
      {"exit 0 after end of output while stopping", shell("exec cat"), true, true, 30s, grace,
       killed(false), ProcessState::Stopped, std::nullopt},
      {"exit 1 on its own while stopping", shell("cat >/dev/null; exit 1"), true, true, 30s, grace,
       failed_with(kUpstream), ProcessState::Failed, kUpstream},
      {"reader still running at the grace", shell("exec cat"), false, true, 30s, 200ms,
       failed_with(kProtocol), ProcessState::Failed, kProtocol},
      {"no time on a live tree", shell("exec sleep 1000"), true, false, 0ms, grace, killed(true),
       ProcessState::Failed, kUpstream},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto timings = testing::generous_timings();
    timings.exit_grace = c.exit_grace;
    use_timings(timings);
    auto output = install(kGeneration, c.leader);
    // Optional because one case runs without a drain. Declared outside the if so that the drain
    // lives through both waits below.
    std::optional<OutputDrain> reader;
    if (c.reader_ends) {
      reader.emplace(bridge_, kGeneration, std::move(output),
                     ConnectorReaderOutcome::ended_while_stopping());
    }
    // cat exits at end of input, so closing the input is what lets those trees finish. sleep never
    // reads its input, so its tree is still alive when the wait begins.
    if (c.close_input) {
      stop_and_close_input(kGeneration);
    } else {
      // The lock is held for the marking alone and released at the end of this block, before the
      // wait starts.
      BridgeLock state(bridge_->state);
      ASSERT_TRUE(mark_bridge_stopping(*bridge_, kGeneration));
    }

    EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, c.limit), c.expected);
    const auto after = view();
    EXPECT_EQ(after.process_state, c.state_after);
    EXPECT_EQ(after.last_error_code, c.error_after);
    EXPECT_FALSE(after.has_tree);
    EXPECT_FALSE(after.has_stdin);
    EXPECT_TRUE(after.stdin_closed);
    EXPECT_FALSE(after.hello_seen);
    EXPECT_EQ(after.connector_state, ConnectorState::Disconnected);
    // The condition asks whether there is an answer, not whether that answer is true.
    // killed(false) therefore expects false, while both refusals expect true, even for the leader
    // that exited with 1 on its own.
    EXPECT_EQ(after.exit_killed, c.expected ? std::optional<bool>(*c.expected) : true);
    EXPECT_TRUE(vk::testing::wait_until([&] { return !vk::testing::is_running(*leader_); }));

    // Settled: the same answer at once, from the record (the tree is gone).
    EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, 0ms), c.expected);
    EXPECT_EQ(view(), after);
  }
}

TEST_F(ExitWait, AStaleGenerationIsOfflineAndChangesNothing) {
  auto output = install(kGeneration, shell("exec cat"));
  stop_and_close_input(kGeneration);
  const auto before = view();
  for (std::uint64_t stale : {kGeneration - 1, kGeneration + 1}) {
    EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, stale, 0ms), failed_with(kOffline));
  }
  EXPECT_EQ(view(), before);
}

TEST_F(ExitWait, AnotherGenerationsEraseKeepsTheRunAsItIs) {
  auto output = install(kGeneration, shell("exec cat"));
  OutputDrain reader(bridge_, kGeneration, std::move(output),
                     ConnectorReaderOutcome::ended_while_stopping());
  stop_and_close_input(kGeneration);
  // Run 7 is stopping while an erase belongs to generation 6, so the wait may not settle the run.
  with_run([](BridgeRunState& run) { run.erasing_generation = kGeneration - 1; });
  // The refusal leaves the run unsettled: the tree's exit is noted, but the tree stays on the
  // record, no kill result is stored and the state remains Stopping.
  EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, 30s), failed_with(kStore));
  const auto after = view();
  EXPECT_TRUE(after.has_tree);
  EXPECT_TRUE(after.tree_exited);
  EXPECT_FALSE(after.exit_killed.has_value());
  EXPECT_EQ(after.process_state, ProcessState::Stopping);
}

TEST_F(ExitWait, ItsOwnEraseLeavesTheRunStoppingWithItsDataRoot) {
  auto root = prepare_connector_data_root(*host_);
  ASSERT_TRUE(root);
  auto output = install(kGeneration, shell("exec cat"));
  OutputDrain reader(bridge_, kGeneration, std::move(output),
                     ConnectorReaderOutcome::ended_while_stopping());
  stop_and_close_input(kGeneration);
  with_run([&](BridgeRunState& run) {
    run.erasing_generation = kGeneration;
    // The root moves into shared ownership and is registered under the run's own generation,
    // matching the erase set above.
    run.registered_data_root = std::make_shared<const ConnectorDataRoot>(std::move(*root));
    run.registered_data_root_generation = kGeneration;
  });
  // Same answer as an ordinary clean exit, but the state stays Stopping instead of Stopped and the
  // data root is kept. Only the tree is let go.
  EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, 30s), killed(false));
  const auto after = view();
  EXPECT_EQ(after.process_state, ProcessState::Stopping);
  EXPECT_TRUE(after.has_data_root);
  EXPECT_FALSE(after.has_tree);
}

class FailBridge : public BridgeTest {};

// Codes are matched exactly, including case: kStore passes through, while an unknown code, a
// lower-case one and an empty one are all recorded as kUpstream.
TEST_F(FailBridge, WithoutATreeTheRunFailsAtOnceWithItsCodeNormalised) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {kStore, kStore},
      {"VK-WA-LOCAL-BOGUS", kUpstream},
      {"vk-wa-local-store", kUpstream},
      {"", kUpstream},
  };
  for (const auto& [code, recorded] : cases) {
    SCOPED_TRACE(std::string(code));
    // The test keeps the read end, so it can see from outside whether the run closed its write
    // end.
    auto input = platform::make_pipe();
    ASSERT_TRUE(input);
    install_running_run(*bridge_, kGeneration, std::nullopt, std::move(input->write_end));
    with_run([](BridgeRunState& run) {
      run.connector_state = ConnectorState::Pairing;
      store_current_qr(run, "qr", 1, 1);
    });
    fail_bridge(*bridge_, *host_, kGeneration, code);
    const auto after = view();
    EXPECT_EQ(after.process_state, ProcessState::Failed);
    EXPECT_EQ(after.last_error_code, std::optional<BridgeError>(recorded));
    EXPECT_TRUE(after.stdin_closed);
    EXPECT_FALSE(after.has_stdin);
    EXPECT_FALSE(after.hello_seen);
    EXPECT_FALSE(after.current_qr.has_value());
    // Dropping the QR does not reset its version, which stands at 2 after a single store.
    EXPECT_EQ(after.qr_version, 2U);
    // The connector's end of the input sees end of file: ours was closed.
    char byte = 0;
    // A pipe read returns 0 only once every copy of the write end is closed.
    EXPECT_EQ(::read(input->read_end.get(), &byte, 1), 0);
  }
}

TEST_F(FailBridge, AStaleGenerationChangesNothing) {
  auto output = install(kGeneration, shell("exec cat"));
  const auto before = view();
  fail_bridge(*bridge_, *host_, kGeneration - 1, kProtocol);
  fail_bridge(*bridge_, *host_, kGeneration + 1, kProtocol);
  EXPECT_EQ(view(), before);
}

TEST_F(FailBridge, WithATreeEndsItAndKeepsTheCallersCode) {
  auto output = install(kGeneration, vk::testing::script_tree("hold", "hold"));
  vk::testing::LineReader pids(output.get());
  // The ids must be read before the drain below takes the output over.
  const auto tree = vk::testing::read_tree_processes(pids, 3);
  // Stops here on a short list, because none_running would prove little about processes that were
  // never listed.
  ASSERT_EQ(tree.size(), 3U);
  // The real reader fails the run on end of output while it is not stopping;
  // here it sees the run stopping, as fail_bridge leaves it.
  OutputDrain reader(bridge_, kGeneration, std::move(output),
                     ConnectorReaderOutcome::ended_while_stopping());
  fail_bridge(*bridge_, *host_, kGeneration, kNoRuntime);
  const auto after = view();
  EXPECT_EQ(after.process_state, ProcessState::Failed);
  // The tree is killed on this path too, but the caller's code stays on the record rather than the
  // kUpstream that a bare kill leaves.
  EXPECT_EQ(after.last_error_code, std::optional<BridgeError>(kNoRuntime));
  EXPECT_FALSE(after.has_tree);
  EXPECT_EQ(after.exit_killed, true);
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(tree); }));
}

class KillConnectorTree : public BridgeTest {};

TEST_F(KillConnectorTree, EndsEveryProcessAndRecordsTheKill) {
  auto output = install(kGeneration, vk::testing::script_tree("hold", "hold"));
  vk::testing::LineReader pids(output.get());
  const auto tree = vk::testing::read_tree_processes(pids, 3);
  ASSERT_EQ(tree.size(), 3U);
  // Gives the run a pairing state and a QR, so the checks below can see the kill clear them.
  with_run([](BridgeRunState& run) {
    run.connector_state = ConnectorState::Pairing;
    store_current_qr(run, "qr", 1, 1);
  });

  ASSERT_TRUE(kill_connector_tree(*bridge_, *host_, kGeneration));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running(tree); }));
  // The keeper has to go as well as the three processes of the tree.
  EXPECT_TRUE(vk::testing::wait_until([&] { return !vk::testing::is_running(*keeper_); }));
  const auto after = view();
  EXPECT_EQ(after.process_state, ProcessState::Failed);
  EXPECT_EQ(after.connector_state, ConnectorState::Disconnected);
  EXPECT_EQ(after.last_error_code, std::optional<BridgeError>(kUpstream));
  // No drain runs in this test, so this outcome was recorded by the kill itself.
  EXPECT_EQ(after.reader_outcome, ConnectorReaderOutcome::failed(kUpstream));
  EXPECT_EQ(after.exit_killed, true);
  EXPECT_TRUE(after.kill_requested);
  EXPECT_TRUE(after.tree_exited);
  EXPECT_FALSE(after.spawning);
  EXPECT_FALSE(after.has_tree);
  EXPECT_FALSE(after.has_stdin);
  EXPECT_TRUE(after.stdin_closed);
  EXPECT_FALSE(after.hello_seen);
  EXPECT_FALSE(after.current_qr.has_value());

  // Idempotent: nothing left to kill, nothing changes.
  EXPECT_TRUE(kill_connector_tree(*bridge_, *host_, kGeneration));
  EXPECT_EQ(view(), after);
  // The exit wait answers from the record.
  EXPECT_EQ(wait_for_connector_exit(*bridge_, *host_, kGeneration, 0ms), failed_with(kUpstream));
}

TEST_F(KillConnectorTree, KeepsTheDataRootOnlyForItsOwnErase) {
  for (bool erasing : {false, true}) {
    SCOPED_TRACE(erasing ? "erasing" : "not erasing");
    auto root = prepare_connector_data_root(*host_);
    ASSERT_TRUE(root);
    auto output = install(kGeneration, shell("exec sleep 1000"));
    with_run([&](BridgeRunState& run) {
      // Left unset in the first pass, where the kill must drop the root. In the second it equals
      // the run's generation, and the root must survive.
      if (erasing) run.erasing_generation = kGeneration;
      run.registered_data_root = std::make_shared<const ConnectorDataRoot>(std::move(*root));
      run.registered_data_root_generation = kGeneration;
    });
    ASSERT_TRUE(kill_connector_tree(*bridge_, *host_, kGeneration));
    EXPECT_EQ(view().has_data_root, erasing);
  }
}

TEST_F(KillConnectorTree, AStaleGenerationIsOffline) {
  auto output = install(kGeneration, shell("exec sleep 1000"));
  const auto before = view();
  const auto answer = kill_connector_tree(*bridge_, *host_, kGeneration + 1);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), kOffline);
  EXPECT_EQ(view(), before);
}

}  // namespace
}  // namespace vk::whatsapp
