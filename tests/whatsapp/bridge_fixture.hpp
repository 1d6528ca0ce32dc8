#pragma once
// A bridge whose run the tests set up themselves, for the tests of the
// bridge's state, writes and exits; the start path is not needed. Runs of
// real processes are in process_bridge_fixture.hpp.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"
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

class BridgeTest : public ::testing::Test {
 protected:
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
  std::shared_ptr<FolderBridgeHost> host_ = make_host(generous_timings());

 private:
  std::shared_ptr<FolderBridgeHost> make_host(BridgeTimings timings) {
    return std::make_shared<FolderBridgeHost>(std::nullopt, dir_ / "app-data", timings);
  }
};

}  // namespace vk::whatsapp::testing
