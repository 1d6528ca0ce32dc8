/*
 * Checks how a process tree is terminated, first on scripted answers and then on real processes.
 * ScriptedTree replays polls and a fixed kill result, so each decision can be reached without
 * timing luck. The outcome is true when the kill ended the tree, false when the tree ended by
 * itself with code 0, and an error otherwise. The real trees, spawned through the job keeper, add
 * what a script can't show: that descendants die too and that the keeper is reaped.
 */
#include "whatsapp/process_tree.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"

namespace vk::whatsapp {
namespace {

using platform::OwnedProcessTreeStatus;
using Poll = Expected<OwnedProcessTreeStatus, std::error_code>;
using Kill = Expected<bool, std::error_code>;

// Belongs to the system category, not to ProcessTreeErrc, so a case expecting it shows that the
// fault is passed on unchanged.
const std::error_code kSystemFault(EIO, std::system_category());

// Answers polls from a script; the last answer repeats.
class ScriptedTree final : public ProcessTreeControl {
 public:
  // The script needs at least one answer, since try_wait reads the front without checking for an
  // empty queue.
  ScriptedTree(std::deque<Poll> polls, Kill kill) : polls_(std::move(polls)), kill_(kill) {}
  Poll try_wait() override {
    ++poll_count;
    Poll answer = polls_.front();
    // The last answer is kept: {running()} runs for ever, while {running(), ended(0)} runs for one
    // poll and has ended at every later one.
    if (polls_.size() > 1) polls_.pop_front();
    return answer;
  }
  // Doesn't touch the script, so a case must itself list what the polls show after the kill.
  Kill kill() override {
    ++kill_count;
    return kill_;
  }
  int poll_count = 0;
  int kill_count = 0;

 private:
  std::deque<Poll> polls_;
  Kill kill_;
};

Poll running() { return OwnedProcessTreeStatus::running(); }
Poll ended(std::uint32_t code) { return OwnedProcessTreeStatus::ended_with(code); }
Poll poll_fault() { return unexpected(kSystemFault); }

TEST(TerminateProcessTree, DecidesFromThePollsAndTheKill) {
  struct Case {
    const char* name;
    std::deque<Poll> polls;
    Kill kill;
    Kill expected;
    // Expected number of kill calls; 0 shows that the first poll alone settled the result.
    int kills;
  };
  const auto fails = [](ProcessTreeErrc code) -> Kill { return unexpected(make_error_code(code)); };
  // The first answer is the poll made before the kill. With {running(), ended(3)} and a kill
  // giving false, that poll finds the tree running, the kill finds nothing to do, and the next
  // poll's code 3 is judged as if the tree had ended by itself. Had the kill given true, the code
  // would not count, as the case with 137 shows.
  const Case cases[] = {
      {"ended with 0 by itself", {ended(0)}, true, false, 0},
      {"ended with 3 by itself",
       {ended(3)},
       true,
       fails(ProcessTreeErrc::leader_exited_unsuccessfully),
       0},
      {"first poll fails", {poll_fault()}, true, unexpected(kSystemFault), 0},
      {"kill fails", {running()}, unexpected(kSystemFault), unexpected(kSystemFault), 1},
      {"killed, the leader's code unexamined",
       {running(), running(), running(), ended(137)},
       true,
       true,
       1},
      {"killed, then a poll fails",
       {running(), running(), poll_fault()},
       true,
       unexpected(kSystemFault),
       1},
      {"killed, still running at the deadline",
       {running()},
       true,
       fails(ProcessTreeErrc::did_not_exit),
       1},
      {"nothing to kill, then ended with 0", {running(), ended(0)}, false, false, 1},
      {"nothing to kill, then ended with 3",
       {running(), ended(3)},
       false,
       fails(ProcessTreeErrc::leader_exited_unsuccessfully),
       1},
      {"nothing to kill, yet running",
       {running()},
       false,
       fails(ProcessTreeErrc::state_changed_before_termination),
       1},
      {"nothing to kill, then a poll fails",
       {running(), poll_fault()},
       false,
       unexpected(kSystemFault),
       1},
  };
  // A case that must run out of time costs 50 ms here instead of the default second.
  const TerminationTiming quick{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTree tree(c.polls, c.kill);
    EXPECT_EQ(terminate_process_tree(tree, quick), c.expected);
    EXPECT_EQ(tree.kill_count, c.kills);
  }
}

TEST(TerminateProcessTree, KilledTreeGetsTheWholeSecondAndIsPolledMeanwhile) {
  // Never ends, so the call can only return by reaching its deadline.
  ScriptedTree tree({running()}, true);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(terminate_process_tree(tree),
            Kill(unexpected(make_error_code(ProcessTreeErrc::did_not_exit))));
  // Only a lower bound is checked, since a slow machine may take longer. The start was read before
  // the call, so the measured time covers the whole wait.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // Polled before the kill, after it and again at the deadline at least.
  EXPECT_GE(tree.poll_count, 3);
}

TEST(TerminateProcessTree, FailuresCarryTheirFixedTextsAndKinds) {
  struct Case {
    ProcessTreeErrc code;
    const char* text;
    bool timed_out;
  };
  const Case cases[] = {
      {ProcessTreeErrc::leader_exited_unsuccessfully, "owned process leader exited unsuccessfully",
       false},
      {ProcessTreeErrc::did_not_exit, "owned process tree did not exit", true},
      {ProcessTreeErrc::state_changed_before_termination,
       "owned process tree state changed before termination", true},
  };
  for (const Case& c : cases) {
    const std::error_code error = c.code;
    EXPECT_EQ(error.message(), c.text);
    // Compares with a generic condition, so callers can recognise both timeouts without knowing
    // ProcessTreeErrc; a leader's bad exit must not match.
    EXPECT_EQ(error == std::errc::timed_out, c.timed_out) << c.text;
  }
}

class TerminateOwnedProcessTree : public ::testing::Test {
 protected:
  // SIGPIPE would by default end the whole test process on a write to a pipe whose reader has
  // gone.
  static void SetUpTestSuite() { platform::ignore_sigpipe_once(); }

  static platform::SpawnedProcessTree spawn(const platform::TreeCommand& command) {
    auto spawned = platform::spawn_owned_process_tree(testing::job_keeper(), command);
    if (!spawned) ADD_FAILURE() << "spawn failed: " << spawned.error().message();
    return std::move(spawned.value());
  }

  // A bound only a hang exceeds, so the verdict does not hang on the
  // machine's speed; the one-second default is pinned with a scripted tree.
  static constexpr TerminationTiming kPatient{std::chrono::seconds(30),
                                              std::chrono::milliseconds(10)};
};

TEST_F(TerminateOwnedProcessTree, TreeThatEndedByItselfIsJudgedByItsLeader) {
  struct Case {
    const char* script;
    Kill expected;
  };
  const Case cases[] = {
      {"exit 0", false},
      {"exit 3", unexpected(make_error_code(ProcessTreeErrc::leader_exited_unsuccessfully))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto spawned = spawn(testing::shell(c.script));
    // Without this wait the tree might still be running and be killed, giving true instead of a
    // verdict on the leader's code.
    ASSERT_TRUE(testing::wait_for_end(spawned.tree).has_value());
    EXPECT_EQ(terminate_owned_process_tree(spawned.tree, kPatient), c.expected);
    // A repeated call must give the same verdict, so the leader's exit code has to outlast the
    // first one.
    EXPECT_EQ(terminate_owned_process_tree(spawned.tree, kPatient), c.expected);
  }
}

TEST_F(TerminateOwnedProcessTree, RunningTreeIsKilledWithEveryDetachedDescendant) {
  // The leader has exited 3, yet the kill is what ended the tree: killed.
  for (const char* leader : {"hold", "3"}) {
    SCOPED_TRACE(leader);
    auto spawned = spawn(testing::script_tree(leader, "hold"));
    testing::LineReader output(spawned.stdout_read.get());
    // Reading the ids first makes sure that the processes have started before the kill.
    const auto ids = testing::read_tree_processes(output, 3);
    ASSERT_EQ(ids.size(), 3u);
    // Only the last process is checked, because with "3" the leader exits on its own.
    ASSERT_TRUE(testing::is_running(ids[2]));

    EXPECT_EQ(terminate_owned_process_tree(spawned.tree, kPatient), true);
    EXPECT_TRUE(testing::none_running(ids));
  }
}

TEST_F(TerminateOwnedProcessTree, ShutdownTerminatesThenReleases) {
  auto spawned = spawn(testing::script_tree("hold", "hold"));
  testing::LineReader output(spawned.stdout_read.get());
  auto ids = testing::read_tree_processes(output, 3);
  ASSERT_EQ(ids.size(), 3u);
  // Copied out now, because the tree is moved into the shutdown call below.
  const pid_t keeper = spawned.tree.keeper_pid();

  EXPECT_EQ(shutdown_owned_process_tree(std::move(spawned.tree), kPatient), true);
  EXPECT_TRUE(testing::none_running(ids));
  // Released: the keeper is reaped in the background.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::identify(keeper); }));
}

}  // namespace
}  // namespace vk::whatsapp
