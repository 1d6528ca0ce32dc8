// Owned process trees of real processes: the keeper from the build, sh
// leaders, detached grandchildren.
#include "platform/owned_process_tree.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/signals.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace vk::platform {
namespace {

using testing::LineReader;
using testing::ProcessId;

// True once this program holds no process handle: every keeper handed to the
// background reaper has been reaped and its handle closed.
bool no_process_handle_open() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == "anon_inode:[pidfd]") return false;
  }
  return true;
}

class OwnedProcessTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ignore_sigpipe_once(); }

  static SpawnedProcessTree spawn(const TreeCommand& command) {
    auto spawned = spawn_owned_process_tree(testing::job_keeper(), command);
    if (!spawned) ADD_FAILURE() << "spawn failed: " << spawned.error().message();
    return std::move(spawned.value());
  }
};

TEST_F(OwnedProcessTreeTest, LeaderThatLeavesNothingEndsWithItsExitCode) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  for (const Case& c :
       {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", 128 + SIGKILL}}) {
    SCOPED_TRACE(c.script);
    auto spawned = spawn(testing::shell(c.script));
    auto status = testing::wait_for_end(spawned.tree);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(c.code));
    EXPECT_EQ(spawned.tree.leader_exit_code(), c.code);
    // Ended is final: later polls give the same answer, and there is nothing to kill.
    EXPECT_EQ(try_wait_owned_process_tree(spawned.tree), status);
    EXPECT_EQ(kill_owned_process_tree(spawned.tree), false);
    EXPECT_EQ(try_wait_owned_process_tree(spawned.tree), status);
  }
}

TEST_F(OwnedProcessTreeTest, LeaderExitIsLatchedWhileADetachedGrandchildRuns) {
  auto spawned = spawn(testing::script_tree("3", "read"));
  LineReader output(spawned.stdout_read.get());
  const auto ids = testing::read_tree_processes(output, 3);
  ASSERT_EQ(ids.size(), 3u);
  const ProcessId& grandchild = ids[2];

  // The grandchild waits for end of input, so the tree cannot end before the
  // test closes it.
  Expected<OwnedProcessTreeStatus, std::error_code> status;
  ASSERT_TRUE(testing::wait_until([&] {
    status = try_wait_owned_process_tree(spawned.tree);
    return !status || spawned.tree.leader_exit_code().has_value();
  }));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, OwnedProcessTreeStatus::running());
  EXPECT_EQ(spawned.tree.leader_exit_code(), 3u);
  EXPECT_TRUE(testing::is_running(grandchild));
  EXPECT_EQ(try_wait_owned_process_tree(spawned.tree), OwnedProcessTreeStatus::running());

  spawned.stdin_write.reset();
  status = testing::wait_for_end(spawned.tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status,
            OwnedProcessTreeStatus::ended_with(3));  // the leader's, not the grandchild's 0
  EXPECT_FALSE(testing::is_running(grandchild));
}

TEST_F(OwnedProcessTreeTest, KillOrATerminationSignalToTheKeeperEndsTheWholeTree) {
  for (const bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGTERM to the keeper" : "kill");
    auto spawned = spawn(testing::script_tree("hold", "hold"));
    LineReader output(spawned.stdout_read.get());
    const auto ids = testing::read_tree_processes(output, 3);
    ASSERT_EQ(ids.size(), 3u);
    ASSERT_TRUE(testing::is_running(ids[0]));
    ASSERT_TRUE(testing::is_running(ids[2]));

    if (by_signal) {
      ASSERT_EQ(::kill(spawned.tree.keeper_pid(), SIGTERM), 0);
    } else {
      EXPECT_EQ(kill_owned_process_tree(spawned.tree), true);
    }
    const auto status = testing::wait_for_end(spawned.tree);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(128 + SIGKILL));
    // Ended means reaped by the keeper: not even a zombie is left.
    EXPECT_TRUE(testing::none_running(ids));
    for (const ProcessId& id : ids) EXPECT_FALSE(testing::identify(id.pid).has_value());
    EXPECT_EQ(kill_owned_process_tree(spawned.tree), false);
  }
}

TEST_F(OwnedProcessTreeTest, ReleasingALiveTreeEndsEveryProcessInIt) {
  auto spawned = spawn(testing::script_tree("hold", "hold"));
  LineReader output(spawned.stdout_read.get());
  auto ids = testing::read_tree_processes(output, 3);
  ASSERT_EQ(ids.size(), 3u);
  ids.push_back(*testing::identify(spawned.tree.keeper_pid()));

  spawned.tree.release();
  EXPECT_TRUE(spawned.tree.released());
  // Standard input stays open: the processes end because the tree was released.
  EXPECT_TRUE(testing::wait_until([&] { return testing::none_running(ids); }));
  // The keeper is reaped in the background.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::identify(spawned.tree.keeper_pid()); }));
  EXPECT_EQ(try_wait_owned_process_tree(spawned.tree).error(),
            std::make_error_code(std::errc::bad_file_descriptor));
}

TEST_F(OwnedProcessTreeTest, KeeperKilledFromOutsideIsAnErrorAndTakesTheLeaderAlong) {
  auto spawned = spawn(testing::script_tree("hold", "none"));
  LineReader output(spawned.stdout_read.get());
  const auto leader = output.next_process();
  ASSERT_TRUE(leader.has_value());
  ASSERT_TRUE(testing::is_running(*leader));

  ASSERT_EQ(::kill(spawned.tree.keeper_pid(), SIGKILL), 0);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::is_running(*leader); }));
  const auto status = testing::wait_for_end(spawned.tree);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), std::make_error_code(std::errc::connection_reset));
  EXPECT_FALSE(kill_owned_process_tree(spawned.tree).has_value());
}

TEST_F(OwnedProcessTreeTest, AKillThatMeetsTheTreesOwnEndStillReadsTheEnd) {
  // The keeper reports the tree empty and exits with the "kill" unread; the
  // kernel then holds a reset ahead of its last reports. The poll reads past
  // it: the tree ended with the leader's code, not a keeper that vanished.
  auto spawned = spawn_owned_process_tree(VK_UNREAD_KILL_KEEPER, testing::shell("exit 0"));
  ASSERT_TRUE(spawned) << spawned.error().message();
  EXPECT_EQ(kill_owned_process_tree(spawned->tree), true);
  const auto status = testing::wait_for_end(spawned->tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(0));
  EXPECT_EQ(kill_owned_process_tree(spawned->tree), false);

  // The keeper is reaped in the background; the later tests count children
  // and descriptors.
  spawned->stdin_write.reset();
  spawned->stdout_read.reset();
  spawned->stderr_read.reset();
  spawned->tree.release();
  EXPECT_TRUE(testing::wait_until(
      [&] { return !testing::identify(spawned->tree.keeper_pid()) && no_process_handle_open(); }));
}

TEST_F(OwnedProcessTreeTest, FailedSpawnLeavesNoProcessZombieOrDescriptor) {
  struct Case {
    const char* name;
    std::filesystem::path keeper;
    TreeCommand command;
    std::error_code error;
  };
  const std::error_code missing(ENOENT, std::system_category());
  const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
  const Case cases[] = {
      {"missing program", testing::job_keeper(), {"/nonexistent/vk-program", {}}, missing},
      {"relative program", testing::job_keeper(), {"vk-no-such-program", {}}, missing},
      {"missing keeper", "/nonexistent/vk-job-keeper", {"/bin/true", {}}, missing},
      {"empty program", testing::job_keeper(), {"", {}}, invalid},
      {"NUL in an argument",
       testing::job_keeper(),
       {"/bin/true", {std::string("a\0b", 3)}},
       invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto descriptors = testing::open_descriptor_count();
    const auto children = testing::child_pids();
    auto spawned = spawn_owned_process_tree(c.keeper, c.command);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error(), c.error);
    EXPECT_EQ(testing::open_descriptor_count(), descriptors);
    // No new child of the test is left, running or zombie.
    EXPECT_EQ(testing::child_pids(), children);
  }
}

TEST_F(OwnedProcessTreeTest, LeaderInheritsNoStrayDescriptorAndTheSameEnvironment) {
  testing::TempDir dir;
  // Opened without close-on-exec, as a careless library might.
  const int stray_file = ::open((dir / "stray").c_str(), O_CREAT | O_RDWR, 0600);
  ASSERT_GE(stray_file, 0);
  const int stray = ::fcntl(stray_file, F_DUPFD, 20);
  ::close(stray_file);
  ASSERT_GE(stray, 20);

  auto listing = spawn({"/bin/ls", {"-l", "/proc/self/fd"}});
  LineReader fds(listing.stdout_read.get());
  // Reading to the end also shows that no copy of the write end outlives the
  // leader (the keeper closed its own).
  const auto text = fds.rest();
  ::close(stray);
  ASSERT_TRUE(text.has_value());
  std::set<int> seen;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const auto name_start = line.rfind(' ', arrow - 1) + 1;
    const int fd = std::stoi(line.substr(name_start, arrow - name_start));
    seen.insert(fd);
    // Past the standard streams only ls's own listing of /proc may be open.
    if (fd > 2) {
      EXPECT_EQ(line.substr(arrow + 4, 6), "/proc/") << line;
    }
  }
  EXPECT_TRUE(seen.count(0) && seen.count(1) && seen.count(2)) << *text;
  EXPECT_EQ(seen.count(stray), 0u) << *text;

  auto env = spawn({"/usr/bin/env", {"-0"}});
  LineReader env_output(env.stdout_read.get());
  const auto printed = env_output.rest();
  ASSERT_TRUE(printed.has_value());
  std::string expected;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    expected += *entry;
    expected += '\0';
  }
  EXPECT_EQ(*printed, expected);
}

TEST_F(OwnedProcessTreeTest, EndOfInputReachesTheLeaderAndEndOfOutputTheProgram) {
  auto spawned = spawn({"/bin/cat", {}});
  const std::string text = "through the tree\n";
  ASSERT_EQ(::write(spawned.stdin_write.get(), text.data(), text.size()),
            static_cast<ssize_t>(text.size()));
  spawned.stdin_write.reset();
  LineReader output(spawned.stdout_read.get());
  EXPECT_EQ(output.rest(), text);
  LineReader errors(spawned.stderr_read.get());
  EXPECT_EQ(errors.rest(), "");
  EXPECT_EQ(testing::wait_for_end(spawned.tree), OwnedProcessTreeStatus::ended_with(0));
}

}  // namespace
}  // namespace vk::platform
