// The exit's connector step: a connector that came up after the first exit
// event is shut down at the second. POSIX only: the fake connector is a
// Node.js program of the build machine, watched through its process ids.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../whatsapp/connector_fixture.hpp"
#include "app/exit_handler.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_commands.hpp"
#include "whatsapp/connector_start.hpp"

namespace vk::app {
namespace {

class ExitHandlerConnector : public whatsapp::testing::ConnectorRunTest {};

// The start of a connector was already on the blocking pool when the first
// exit event came, so the first pass found nothing to stop; it comes up and
// completes its handshake before the second. The second pass must send it
// SHUTDOWN and see it exit by itself rather than leave it to be killed.
TEST_F(ExitHandlerConnector, AConnectorStartedDuringTheFirstPassIsShutDownByTheSecond) {
  vk::testing::TestAppOptions options;
  options.app_data = runtime_.app_data_folder();
  options.configure = [](framework::Builder& builder) {
    whatsapp::register_whatsapp_bridge(builder);
    // A loaded machine's connector may take longer than the usual 3 seconds
    // to exit after SHUTDOWN; only a hang may fail the test.
    builder.manage(std::make_unique<whatsapp::BridgeTimingsSetting>(
        whatsapp::BridgeTimingsSetting{whatsapp::testing::generous_timings()}));
  };
  const framework::CommandTable table;
  const auto app = vk::testing::make_test_app(table, std::move(options));
  const auto bridge = whatsapp::try_whatsapp_bridge_state(app->handle());
  ASSERT_TRUE(bridge);

  // The queued start runs once the first pass has returned.
  std::promise<void> first_pass_done;
  auto started = std::async(std::launch::async, [&, go = first_pass_done.get_future()] {
    go.wait();
    return whatsapp::begin_pairing(bridge, host_);
  });
  ExitHandler exit_handler;
  exit_handler.handle_run_event(app->handle(),
                                framework::RunEvent{framework::RunEventKind::ExitRequested, {}});
  first_pass_done.set_value();
  const auto paired = vk::testing::get_within(std::move(started), "the queued connector start");
  ASSERT_TRUE(paired) << paired.error();
  const std::optional<nlohmann::json> pids = reported_pids();
  ASSERT_TRUE(pids);
  const auto leader = vk::testing::identify((*pids)["leader"].get<pid_t>());
  ASSERT_TRUE(leader);

  exit_handler.handle_run_event(app->handle(),
                                framework::RunEvent{framework::RunEventKind::Exit, {}});
  {
    const whatsapp::BridgeLock state(bridge->state);
    EXPECT_EQ(bridge->run.process_state, whatsapp::ProcessState::Stopped);
    EXPECT_FALSE(bridge->run.process_tree.has_value());
  }
  EXPECT_EQ(written_types(), (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running({*leader}); }));
}

}  // namespace
}  // namespace vk::app
