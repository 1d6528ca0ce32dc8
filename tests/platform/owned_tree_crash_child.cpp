// Spawns an owned process tree whose leader and detached grandchild both hold
// on for good, prints the pids of the keeper, the leader, the middle process
// and the grandchild, one per line, then waits to be killed.
//
//   owned_tree_crash_child KEEPER TREE_SCRIPT
#include <unistd.h>

#include <cstdio>

#include "platform/owned_process_tree.hpp"
#include "platform/signals.hpp"
#include "support/processes.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  vk::platform::ignore_sigpipe_once();
  auto spawned = vk::platform::spawn_owned_process_tree(
      argv[1], {"/bin/sh", {argv[2], "leader", "hold", "hold"}});
  if (!spawned) {
    std::fprintf(stderr, "spawn failed: %s\n", spawned.error().message().c_str());
    return 1;
  }
  std::printf("%d\n", spawned->tree.keeper_pid());
  vk::testing::LineReader output(spawned->stdout_read.get());
  for (int i = 0; i < 3; ++i) {
    const auto line = output.next();
    if (!line) return 1;
    std::printf("%s\n", line->c_str());
  }
  std::fflush(stdout);
  for (;;) ::pause();
}
