#pragma once
// Owned process trees of real processes for the tests: the keeper from the
// build, sh leaders with detached grandchildren (process_tree.sh).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/owned_process_tree.hpp"
#include "support/processes.hpp"

namespace vk::testing {

inline std::filesystem::path job_keeper() {
  return std::filesystem::path(VK_BIN_DIR) / platform::kJobKeeperFileName;
}

inline platform::TreeCommand shell(const std::string& script) {
  return {"/bin/sh", {"-c", script}};
}

// The leader exits with `leader` ("hold" and "read" keep it running); `child`
// adds a detached, SIGTERM-deaf grandchild ("none", "hold" or "read").
inline platform::TreeCommand script_tree(const std::string& leader, const std::string& child) {
  return {"/bin/sh",
          {std::string(VK_SOURCE_DIR) + "/tests/support/process_tree.sh", "leader", leader, child}};
}

// Polls until the tree has ended or a poll fails (bounded by a hang).
inline Expected<platform::OwnedProcessTreeStatus, std::error_code> wait_for_end(
    platform::OwnedProcessTree& tree) {
  Expected<platform::OwnedProcessTreeStatus, std::error_code> status;
  wait_until([&] {
    status = platform::try_wait_owned_process_tree(tree);
    return !status || status->ended;
  });
  return status;
}

// The pids a script tree prints: the leader, and with a grandchild also the
// middle process and the grandchild.
inline std::vector<ProcessId> read_tree_processes(LineReader& output, std::size_t count) {
  std::vector<ProcessId> ids;
  for (std::size_t i = 0; i < count; ++i) {
    auto id = output.next_process();
    EXPECT_TRUE(id.has_value()) << "process " << i << " did not report";
    if (!id) break;
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace vk::testing
