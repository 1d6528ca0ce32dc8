// The bridge's state record and its own operations; the lock rules, which
// end the process when broken.
#include "whatsapp/bridge_state.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>

#include "bridge_fixture.hpp"
#include "support/wait.hpp"
#include "whatsapp/connector_exit.hpp"
#include "whatsapp/connector_writer.hpp"

namespace vk::whatsapp {
namespace {

using namespace std::chrono_literals;
using testing::BridgeTest;
using testing::view_of;

TEST(QrVersion, AdvancesByOneAndSkipsZeroAfterTheLargestValue) {
  // The last pair is the wrap: adding one to the largest 64-bit value gives 0, which is passed
  // over in favour of 1.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {0, 1}, {1, 2}, {41, 42}, {std::numeric_limits<std::uint64_t>::max(), 1}};
  for (const auto& [from, to] : cases) {
    BridgeRunState run;
    run.qr_version = from;
    EXPECT_EQ(advance_qr_version(run), to);
    EXPECT_EQ(run.qr_version, to);
  }
}

TEST(QrVersion, ClearingAdvancesEvenWithoutAQrAndStoringStampsTheQr) {
  BridgeRunState run;
  clear_current_qr(run);
  EXPECT_EQ(run.qr_version, 1U);
  // The clearing above moved the version from 0 to 1 although there was no QR, so the stored QR
  // gets 2, both as the return value and as the last field of its record. The next clearing makes
  // it 3.
  EXPECT_EQ(store_current_qr(run, "code", 1000, 5), 2U);
  EXPECT_EQ(run.current_qr, (CurrentQr{"code", 1000, 5, 2}));
  clear_current_qr(run);
  EXPECT_FALSE(run.current_qr.has_value());
  EXPECT_EQ(run.qr_version, 3U);
}

TEST(ReaderOutcome, AFailureCarriesANormalisedCode) {
  EXPECT_EQ(ConnectorReaderOutcome::failed(kStore).code(), kStore);
  // The trailing blank makes this an unknown code, so the outcome carries upstream and not the
  // text it was given.
  EXPECT_EQ(ConnectorReaderOutcome::failed("VK-WA-LOCAL-STORE ").code(), kUpstream);
  EXPECT_EQ(ConnectorReaderOutcome().kind(), ConnectorReaderOutcome::Kind::NotStarted);
  EXPECT_TRUE(ConnectorReaderOutcome::running().code().empty());
}

TEST(NewGeneration, ResetsEveryFieldOfTheRunAndSetsTheStartupDeadline) {
  WhatsAppBridgeState bridge;
  // Writer comes before state; the opposite order ends the process, as the rule table below shows.
  BridgeLock writer(bridge.writer);
  BridgeLock state(bridge.state);
  BridgeRunState& run = bridge.run;
  // The fields are moved off their defaults so that one the reset forgets shows up in the
  // comparison with a default record. Storing the QR also raises its version to 1, which the reset
  // has to bring back to 0.
  run.generation = 4;
  run.process_state = ProcessState::Failed;
  run.connector_state = ConnectorState::Ready;
  run.hello_seen = true;
  run.stdin_closed = true;
  store_current_qr(run, "qr", 1, 2);
  run.last_error_code = BridgeError(kProtocol);
  run.reader_outcome = ConnectorReaderOutcome::failed(kProtocol);
  run.event_sequence = 9;
  run.last_emitted_sequence = 9;
  run.command_sequence = 3;
  run.kill_requested = true;
  run.tree_exited = true;
  run.exit_success = true;
  run.exit_killed = false;
  run.kill_deadline = BridgeClock::now();
  run.exit_grace_deadline = BridgeClock::now();
  run.hello_deadline = BridgeClock::now();
  run.registered_data_root_generation = 4;

  const auto now = BridgeClock::now();
  ASSERT_EQ(reset_for_new_generation(bridge, now, 30s), 5U);
  // A default record plus these three fields is what a new generation looks like, so a field added
  // to the run and to `RunView` is covered here without further work. The deadlines are not part
  // of `RunView` and are checked one by one below.
  BridgeRunState expected;
  expected.generation = 5;
  expected.process_state = ProcessState::Starting;
  expected.spawning = true;
  EXPECT_EQ(view_of(run), view_of(expected));
  EXPECT_EQ(run.startup_deadline, now + 30s);
  EXPECT_FALSE(run.hello_deadline || run.kill_deadline || run.exit_grace_deadline);
  EXPECT_FALSE(run.registered_data_root_generation.has_value());

  // From the largest allowed number there is no next generation. The refusal has to come before
  // the first field is reset, or the old run would be half wiped.
  run.generation = kMaxSafeInteger;
  const auto before = view_of(run);
  EXPECT_EQ(reset_for_new_generation(bridge, now, 30s), testing::refusal(kProtocol));
  EXPECT_EQ(view_of(run), before);
}

class BridgeStateOps : public BridgeTest {};

TEST_F(BridgeStateOps, ReaderOutcomesAreRecordedForTheCurrentGenerationOnly) {
  install_running_run(*bridge_, 3, std::nullopt, platform::OsHandle());
  // The run is generation 3, so a late report from the reader of generation 2 is dropped and the
  // outcome stays at running.
  record_reader_outcome(*bridge_, 2, ConnectorReaderOutcome::failed(kProtocol));
  EXPECT_EQ(view().reader_outcome, ConnectorReaderOutcome::running());
  record_reader_outcome(*bridge_, 3, ConnectorReaderOutcome::ended_while_stopping());
  EXPECT_EQ(view().reader_outcome, ConnectorReaderOutcome::ended_while_stopping());
}

TEST_F(BridgeStateOps, RecordingAnOutcomeWakesAWaiter) {
  install_running_run(*bridge_, 3, std::nullopt, platform::OsHandle());
  // The thread holds its own shared pointer, so the bridge outlives the fixture's pointer if the
  // thread is still at work.
  std::thread recorder([bridge = bridge_] {
    std::this_thread::sleep_for(20ms);
    record_reader_outcome(*bridge, 3, ConnectorReaderOutcome::ended_while_stopping());
  });
  {
    BridgeLock state(bridge_->state);
    const auto deadline = BridgeClock::now() + vk::testing::kHangBound;
    // The condition is tested before each wait, since the outcome may have been recorded before
    // this thread got the lock and a wait may also return without a change. The deadline ends the
    // loop if the wake-up never comes.
    while (bridge_->run.reader_outcome.kind() != ConnectorReaderOutcome::Kind::EndedWhileStopping &&
           BridgeClock::now() < deadline) {
      state.wait_until(bridge_->changed, deadline);
    }
    EXPECT_EQ(bridge_->run.reader_outcome.kind(), ConnectorReaderOutcome::Kind::EndedWhileStopping);
  }
  // The block above has ended and released `state`. Joining with it still held could hang, because
  // the recorder may need it to finish.
  vk::testing::join_within(recorder, "the recorder thread");
}

TEST_F(BridgeStateOps, MarkingStoppingTakesAStartingOrRunningCurrentRun) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    ProcessState state;
    bool marks;
  };
  const Case cases[] = {
      {"running", 3, ProcessState::Running, true},
      {"starting", 3, ProcessState::Starting, true},
      {"stopping", 3, ProcessState::Stopping, false},
      {"stopped", 3, ProcessState::Stopped, false},
      {"failed", 3, ProcessState::Failed, false},
      {"stale generation", 2, ProcessState::Running, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installing the run anew for each case removes what the previous one left behind.
    install_running_run(*bridge_, 3, std::nullopt, platform::OsHandle());
    // A QR and the marks of an earlier kill are planted here, to show that marking clears them and
    // that a refused call leaves them alone.
    with_run([&](BridgeRunState& run) {
      run.process_state = c.state;
      run.connector_state = ConnectorState::Pairing;
      store_current_qr(run, "qr", 1, 1);
      run.kill_requested = true;
      run.kill_deadline = BridgeClock::now();
      run.exit_killed = true;
    });
    // `view` takes `state` itself, so it has to run before the lock below; a second lock on the
    // same thread ends the process. That is also why `after` is read straight from the run.
    const auto before = view();
    BridgeLock state(bridge_->state);
    const auto marked = mark_bridge_stopping(*bridge_, c.generation);
    const auto after = view_of(bridge_->run);
    if (!c.marks) {
      ASSERT_FALSE(marked);
      EXPECT_EQ(marked.error(), kOffline);
      EXPECT_EQ(after, before);
      continue;
    }
    ASSERT_TRUE(marked);
    EXPECT_EQ(after.process_state, ProcessState::Stopping);
    EXPECT_FALSE(after.current_qr.has_value());
    // Dropping the QR goes through the version too, so whoever remembers the old number can tell
    // that the QR has changed.
    EXPECT_EQ(after.qr_version, before.qr_version + 1);
    EXPECT_FALSE(after.kill_requested);
    EXPECT_FALSE(bridge_->run.kill_deadline.has_value());
    EXPECT_FALSE(after.exit_killed.has_value());
    EXPECT_TRUE(after.hello_seen);
  }
}

// Each breaks one lock rule on purpose, which clang's analysis would refuse
// to compile; at run time the rule ends the process.
struct RuleBreak {
  // `EXPECT_DEATH` matches this text as a regular expression against the dying process's error
  // output, so it has to agree with the wording of the lock checks.
  const char* message;
  // A plain function pointer, so the lambdas in the table cannot capture and get the bridge and
  // host as arguments.
  void (*act)(WhatsAppBridgeState&, const BridgeHost&);
};

const RuleBreak kRuleBreaks[] = {
    {"writer taken while holding state",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock state(bridge.state);
       BridgeLock writer(bridge.writer);
     }},
    {"erase lock taken while holding writer",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       // Trying a lock cannot block, yet the order still applies to it.
       BridgeLock writer(bridge.writer);
       (void)bridge.erase_lock.try_lock();
     }},
    {"state taken while holding state",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock state(bridge.state);
       BridgeLock again(bridge.state);
     }},
    {"waited while holding writer",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       // A wait gives up `state` alone. Writer would stay taken for the whole wait and keep other
       // writers out.
       BridgeLock writer(bridge.writer);
       BridgeLock state(bridge.state);
       (void)state.wait_until(bridge.changed, BridgeClock::now() + 1ms);
     }},
    {"fail_bridge entered holding writer",
     [](WhatsAppBridgeState& bridge, const BridgeHost& host) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock writer(bridge.writer);
       fail_bridge(bridge, host, 0, kProtocol);
     }},
    {"wait_for_connector_exit entered holding state",
     [](WhatsAppBridgeState& bridge, const BridgeHost& host) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock state(bridge.state);
       (void)wait_for_connector_exit(bridge, host, 0, 0ms);
     }},
    {"abandon_connector_run entered holding writer",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock writer(bridge.writer);
       (void)abandon_connector_run(bridge, 0, kProtocol);
     }},
    {"kill_connector_tree entered holding state",
     [](WhatsAppBridgeState& bridge, const BridgeHost& host) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock state(bridge.state);
       (void)kill_connector_tree(bridge, host, 0);
     }},
    {"write_connector_line called holding state",
     [](WhatsAppBridgeState& bridge, const BridgeHost&) VK_NO_THREAD_SAFETY_ANALYSIS {
       BridgeLock state(bridge.state);
       (void)write_connector_line(platform::OsHandle(), "x\n", 1ms);
     }},
};

TEST(BridgeLockRulesDeathTest, BreakingARuleEndsTheProcess) {
  // In this style the child process runs the test binary afresh and not just a fork of it, which
  // suits a program that has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const RuleBreak& rule : kRuleBreaks) {
    SCOPED_TRACE(rule.message);
    // The rule is broken in the child process, so the locks of this bridge are never taken in the
    // parent.
    WhatsAppBridgeState bridge;
    const testing::FolderBridgeHost host(std::nullopt, std::nullopt);
    EXPECT_DEATH(rule.act(bridge, host), rule.message);
  }
}

TEST(BridgeLockRules, TheOrderAndTheEraseLocksTryAreAllowed) {
  WhatsAppBridgeState bridge;
  if (!bridge.erase_lock.try_lock()) {
    ADD_FAILURE() << "the free erase lock was refused";
    // Going on would let the `BridgeLock` below adopt, and later release, a lock this thread does
    // not hold.
    return;
  }
  {
    BridgeLock erase(bridge.erase_lock, std::adopt_lock);
    EXPECT_TRUE(this_thread_holds(BridgeLockRank::Erase));
    // A second thread has to ask, as the question is whether another holder is refused. The
    // attempt returns at once, so the join cannot hang on it.
    std::thread([&bridge] { EXPECT_FALSE(bridge.erase_lock.try_lock()); }).join();
    BridgeLock writer(bridge.writer);
    // Writer is given up before the wait further down, which would otherwise end the process.
    writer.unlock();
    BridgeLock state(bridge.state);
    // Waiting under the erase lock is fine: only writer keeps others out.
    (void)state.wait_until(bridge.changed, BridgeClock::now() + 1ms);
  }
  // Leaving the block released `state` first and the erase lock after it; the per-thread record of
  // held locks has to follow.
  EXPECT_FALSE(this_thread_holds(BridgeLockRank::Erase));
  EXPECT_FALSE(this_thread_holds(BridgeLockRank::State));
}

}  // namespace
}  // namespace vk::whatsapp
