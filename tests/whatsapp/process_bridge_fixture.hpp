#pragma once
// A bridge with a run of real processes installed (Linux: the trees are
// run by the keeper, their leaders are shell scripts). Tests play the output
// reader themselves (OutputDrain, record_reader_outcome).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "bridge_fixture.hpp"
#include "platform/owned_process_tree.hpp"
#include "platform/signals.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"

namespace vk::whatsapp::testing {

// Reads a run's output to its end on a thread of its own, then records
// `outcome` for the generation, as the output reader does when the
// connector's output ends. Stops early, recording nothing, when destroyed
// first.
class OutputDrain {
 public:
  OutputDrain(std::shared_ptr<WhatsAppBridgeState> bridge, std::uint64_t generation,
              platform::UniqueFd output, ConnectorReaderOutcome outcome)
      : thread_([this, bridge = std::move(bridge), generation, output = std::move(output),
                 outcome = std::move(outcome)]() mutable {
          for (;;) {
            if (stop_.load()) return;
            pollfd entry{output.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(output.get(), chunk, sizeof chunk);
            if (got > 0) continue;
            if (got < 0 && errno == EINTR) continue;
            break;
          }
          record_reader_outcome(*bridge, generation, std::move(outcome));
        }) {}
  ~OutputDrain() {
    stop_.store(true);
    vk::testing::join_within(thread_, "the output drain");
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ProcessBridgeTest : public BridgeTest {
 protected:
  ProcessBridgeTest() { platform::ignore_sigpipe_once(); }

  // Spawns `command` as a tree and installs it as running generation G
  // (handshake done, reader Running); gives the tree's standard output.
  platform::UniqueFd install(std::uint64_t generation, const platform::TreeCommand& command) {
    auto spawned = platform::spawn_owned_process_tree(vk::testing::job_keeper(), command);
    EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error().message());
    if (!spawned) return {};
    leader_ = vk::testing::identify(spawned->tree.leader_pid());
    keeper_ = vk::testing::identify(spawned->tree.keeper_pid());
    install_running_run(*bridge_, generation, std::move(spawned->tree),
                        std::move(spawned->stdin_write));
    return std::move(spawned->stdout_read);
  }

  std::optional<vk::testing::ProcessId> leader_;
  std::optional<vk::testing::ProcessId> keeper_;
};

}  // namespace vk::whatsapp::testing
