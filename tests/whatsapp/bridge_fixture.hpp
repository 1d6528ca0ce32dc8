#pragma once
// A bridge with a run of real processes installed, for the tests of the
// bridge's state, writes and exits; the start path is not needed. Tests play
// the output reader themselves (OutputDrain, record_reader_outcome).
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/owned_process_tree.hpp"
#include "platform/signals.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "test_bridge_host.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp::testing {

using namespace std::chrono_literals;

// Every wait long enough that only a hang exceeds it; a test shortens the
// one it means to let pass.
inline BridgeTimings generous_timings() {
  BridgeTimings timings;
  timings.write = vk::testing::kHangBound;
  timings.poll_interval = 5ms;
  timings.exit_grace = vk::testing::kHangBound;
  timings.kill_grace = vk::testing::kHangBound;
  timings.kill_bound = 2 * vk::testing::kHangBound;
  return timings;
}

// A refusal with `code`, as answers compare with it.
inline auto refusal(std::string_view code) { return unexpected(BridgeError(code)); }

// The run's fields a test compares before and after, "nothing changed".
struct RunView {
  std::uint64_t generation;
  ProcessState process_state;
  ConnectorState connector_state;
  bool hello_seen;
  bool has_stdin;
  bool stdin_closed;
  bool has_tree;
  bool spawning;
  std::optional<CurrentQr> current_qr;
  std::uint64_t qr_version;
  std::optional<BridgeError> last_error_code;
  ConnectorReaderOutcome reader_outcome;
  std::uint64_t event_sequence;
  std::uint64_t last_emitted_sequence;
  std::uint64_t command_sequence;
  bool kill_requested;
  bool tree_exited;
  std::optional<bool> exit_success;
  std::optional<bool> exit_killed;
  std::optional<std::uint64_t> erasing_generation;
  bool has_data_root;
  bool operator==(const RunView&) const = default;
};

inline RunView view_of(const BridgeRunState& run) {
  return RunView{run.generation,
                 run.process_state,
                 run.connector_state,
                 run.hello_seen,
                 run.stdin_handle.valid(),
                 run.stdin_closed,
                 run.process_tree.has_value(),
                 run.spawning,
                 run.current_qr,
                 run.qr_version,
                 run.last_error_code,
                 run.reader_outcome,
                 run.event_sequence,
                 run.last_emitted_sequence,
                 run.command_sequence,
                 run.kill_requested,
                 run.tree_exited,
                 run.exit_success,
                 run.exit_killed,
                 run.erasing_generation,
                 run.registered_data_root != nullptr};
}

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
    thread_.join();
  }
  OutputDrain(const OutputDrain&) = delete;
  OutputDrain& operator=(const OutputDrain&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() { platform::ignore_sigpipe_once(); }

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

  // Runs `f` on the run record with `state` held.
  template <class F>
  decltype(auto) with_run(F&& f) {
    BridgeLock state(bridge_->state);
    return std::forward<F>(f)(bridge_->run);
  }

  RunView view() {
    return with_run([](BridgeRunState& run) { return view_of(run); });
  }

  // What `send_terminal_commands` leaves: stopping, standard input closed.
  void stop_and_close_input(std::uint64_t generation) {
    BridgeLock writer(bridge_->writer);
    BridgeLock state(bridge_->state);
    ASSERT_TRUE(mark_bridge_stopping(*bridge_, generation));
    close_connector_stdin(bridge_->run);
  }

  void use_timings(BridgeTimings timings) { host_ = make_host(timings); }

  vk::testing::TempDir dir_;
  std::shared_ptr<WhatsAppBridgeState> bridge_ = std::make_shared<WhatsAppBridgeState>();
  std::unique_ptr<FolderBridgeHost> host_ = make_host(generous_timings());
  std::optional<vk::testing::ProcessId> leader_;
  std::optional<vk::testing::ProcessId> keeper_;

 private:
  std::unique_ptr<FolderBridgeHost> make_host(BridgeTimings timings) {
    return std::make_unique<FolderBridgeHost>(std::nullopt, dir_ / "app-data", timings);
  }
};

}  // namespace vk::whatsapp::testing
