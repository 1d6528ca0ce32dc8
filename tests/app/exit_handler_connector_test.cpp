// The exit's connector step: a connector that came up after the first exit
// event is shut down at the second. POSIX only: the fake connector is a
// Node.js program of the build machine, watched through its process ids.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "../whatsapp/bridge_fixture.hpp"
#include "../whatsapp/runtime_fixture.hpp"
#include "app/exit_handler.hpp"
#include "platform/signals.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"
#include "support/wait.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_commands.hpp"
#include "whatsapp/connector_start.hpp"

namespace vk::app {
namespace {

// The start of a connector was already on the blocking pool when the first
// exit event came, so the first pass found nothing to stop; it comes up and
// completes its handshake before the second. The second pass must send it
// SHUTDOWN and see it exit by itself rather than leave it to be killed.
TEST(ExitHandler, AConnectorStartedDuringTheFirstPassIsShutDownByTheSecond) {
  platform::ignore_sigpipe_once();
  const whatsapp::testing::RuntimeFixture runtime(std::filesystem::path(VK_SOURCE_DIR) /
                                                  "tests/peers/fake-connector/index.mjs");
  vk::testing::TestAppOptions options;
  options.app_data = runtime.app_data_folder();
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
  const auto host = std::make_shared<whatsapp::testing::FolderBridgeHost>(
      runtime.resource_root(), runtime.app_data_folder(), whatsapp::testing::generous_timings());

  // The queued start runs once the first pass has returned.
  std::promise<void> first_pass_done;
  auto started = std::async(std::launch::async, [&, go = first_pass_done.get_future()] {
    go.wait();
    return whatsapp::begin_pairing(bridge, host);
  });
  ExitHandler exit_handler;
  exit_handler.handle_run_event(app->handle(),
                                framework::RunEvent{framework::RunEventKind::ExitRequested, {}});
  first_pass_done.set_value();
  const auto paired = vk::testing::get_within(std::move(started), "the queued connector start");
  ASSERT_TRUE(paired) << paired.error();
  const std::filesystem::path logs = runtime.app_data_folder() / "fake-connector";
  std::optional<nlohmann::json> pids;
  ASSERT_TRUE(vk::testing::wait_until([&] {
    if (!std::filesystem::exists(logs / "pids.json")) return false;
    pids = nlohmann::json::parse(vk::testing::read_file(logs / "pids.json"), nullptr, false);
    return !pids->is_discarded();
  }));
  const auto leader = vk::testing::identify((*pids)["leader"].get<pid_t>());
  ASSERT_TRUE(leader);

  exit_handler.handle_run_event(app->handle(),
                                framework::RunEvent{framework::RunEventKind::Exit, {}});
  {
    const whatsapp::BridgeLock state(bridge->state);
    EXPECT_EQ(bridge->run.process_state, whatsapp::ProcessState::Stopped);
    EXPECT_FALSE(bridge->run.process_tree.has_value());
  }
  std::vector<std::string> types;
  std::istringstream lines(vk::testing::read_file(logs / "stdin.log"));
  for (std::string line; std::getline(lines, line);)
    types.push_back(nlohmann::json::parse(line)["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"BEGIN_PAIRING", "SHUTDOWN"}));
  EXPECT_TRUE(vk::testing::wait_until([&] { return vk::testing::none_running({*leader}); }));
}

}  // namespace
}  // namespace vk::app
