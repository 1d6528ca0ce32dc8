// A program that owns a tree and is killed outright takes the whole tree with
// it: the keeper sees the control socket close and kills every process left.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/posix/pipe.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"

extern char** environ;

namespace vk::platform {
namespace {

TEST(OwnedProcessTreeCrash, KilledOwnerLeavesNoProcessOfItsTreeRunning) {
  auto output = make_pipe();
  ASSERT_TRUE(output.has_value());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, output->write_end.get(), STDOUT_FILENO);
  const std::string program = VK_OWNED_TREE_CRASH_CHILD;
  const std::string keeper = testing::job_keeper().string();
  const std::string script = std::string(VK_SOURCE_DIR) + "/tests/support/process_tree.sh";
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(keeper.c_str()),
                             const_cast<char*>(script.c_str()), nullptr};
  pid_t owner = -1;
  const int spawned =
      ::posix_spawn(&owner, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ASSERT_EQ(spawned, 0);
  output->write_end.reset();

  // The keeper, the leader, the middle process and the detached grandchild.
  testing::LineReader lines(output->read_end.get());
  std::vector<testing::ProcessId> tree;
  for (int i = 0; i < 4; ++i) {
    const auto id = lines.next_process();
    ASSERT_TRUE(id.has_value()) << "the owner reported " << i << " pids";
    tree.push_back(*id);
  }
  ASSERT_TRUE(testing::is_running(tree[0]));
  ASSERT_TRUE(testing::is_running(tree[1]));
  ASSERT_TRUE(testing::is_running(tree[3]));

  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  ASSERT_TRUE(WIFSIGNALED(status));

  // Each is gone or a zombie (the orphaned keeper waits for whoever adopted it).
  EXPECT_TRUE(testing::wait_until([&] { return testing::none_running(tree); }));
}

}  // namespace
}  // namespace vk::platform
