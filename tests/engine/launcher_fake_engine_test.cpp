// The launcher and reader with the fake engine as a real child process.
#include <signal.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "engine/base_publication.hpp"
#include "engine/launcher.hpp"
#include "engine/lifecycle.hpp"
#include "engine/sidecar.hpp"
#include "fake_install_fixture.hpp"
#include "framework/invoke.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"

namespace vk::engine {
namespace {

using vk::testing::wait_until;

// Node may take a while to start on a loaded machine.
constexpr std::chrono::seconds kStartBound{120};

class EngineWithFake : public testing::FakeEngineAppTest {
 protected:
  // Waits until the endpoint's port is not 0 and gives it.
  std::uint16_t await_port() {
    // The function returns a value, so ASSERT cannot be used here. On a timeout it records a
    // failure and returns 0, and the callers stop on that with ASSERT_NE.
    EXPECT_TRUE(wait_until([&] { return sidecar_.endpoint().snapshot().port != 0; }, kStartBound));
    return sidecar_.endpoint().snapshot().port;
  }

  std::vector<std::string> main_scripts() { return vk::testing::evaluated_scripts(*app_, "main"); }
};

// Follows one child from launch to stop: port published to the window and the command, start
// record as configured, then process gone and lifecycle lists empty.
TEST_F(EngineWithFake, LaunchesTheEnginePublishesItsPortAndStopsIt) {
  launch_engine(app_->handle(), sidecar_);
  const std::uint16_t port = await_port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(sidecar_.endpoint().snapshot().generation, 1u);
  // The launch first publishes port 0, which withdraws any earlier address, and publishes the real
  // port once the engine has announced it.
  EXPECT_EQ(main_scripts(),
            (std::vector<std::string>{engine_base_script(0), engine_base_script(port)}));

  const std::string expected = R"({"base":"https://127.0.0.1:)" + std::to_string(port) +
                               R"(","port":)" + std::to_string(port) + "}";
  // Unlike `engine_health`, this command gives the same answer to the main window, another label
  // and a caller without a window.
  for (const auto& caller : {std::optional<std::string>("main"),
                             std::optional<std::string>("call-1"), std::optional<std::string>()}) {
    EXPECT_EQ(framework::invoke(*app_, "engine_base", nlohmann::json::object(), caller), expected);
  }

  ASSERT_EQ(pids().size(), 1u);
  const pid_t pid = pids()[0];
  const json::Value record = install_.start_record(pid);
  ASSERT_GE(record["argv"].size(), 2u);
  EXPECT_EQ(record["argv"][1], install_.script().native());
  EXPECT_EQ(record["cwd"], install_.engine_folder().native());
  const json::Value& variables = record["variables"];
  // The fixture's environment holds no variables and no "engine-ephe" folder has been created, so
  // the launcher uses its fixed default.
  EXPECT_EQ(variables["VK_EPHE_PATH"], "C:/Velkor/sweph200");
  EXPECT_EQ(variables["VK_ENGINE_PORT"], "0");
  EXPECT_EQ(variables["VK_ENGINE_TOKEN"], json::Value({{"sha256", sha256_hex(secrets_.token())}}));
  EXPECT_EQ(variables["VK_ENGINE_TLS_CERT"], secrets_.tls_identity().certificate_pem);
  EXPECT_EQ(variables["VK_ENGINE_TLS_KEY"],
            json::Value({{"sha256", sha256_hex(secrets_.tls_identity().private_key_pem.view())}}));
  EXPECT_EQ(variables["VK_ENGINE_DEV"], "0");
  EXPECT_EQ(variables["NODE_OPTIONS"], "--max-old-space-size=4096");

  stop_engine_lifecycle(app_->handle());
  // The report comes only once the child is reaped.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  MutexLock lock(app_->states().state<EngineLifecycleState>().mutex);
  EXPECT_TRUE(app_->states().state<EngineLifecycleState>().children.empty());
  EXPECT_TRUE(app_->states().state<EngineLifecycleState>().terminating.empty());
}

TEST_F(EngineWithFake, AnEngineKilledFromOutsideLosesItsPort) {
  launch_engine(app_->handle(), sidecar_);
  const std::uint16_t port = await_port();
  ASSERT_NE(port, 0);
  ASSERT_EQ(pids().size(), 1u);
  // Sent past the lifecycle, so no stop is in progress and the end of the child has to be noticed
  // by its reader.
  ASSERT_EQ(::kill(pids()[0], SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return sidecar_.endpoint().snapshot().port == 0; }));
  // The generation stays 1: losing a child clears the port, and only a launch moves the
  // generation.
  EXPECT_EQ(sidecar_.endpoint().snapshot(), (EngineEndpointSnapshot{1, 0}));
  EXPECT_EQ(main_scripts(),
            (std::vector<std::string>{engine_base_script(0), engine_base_script(port),
                                      engine_base_script(0)}));
  auto& state = app_->states().state<EngineLifecycleState>();
  // The lists may be cleared a moment after the port, so this polls, taking the lock anew each
  // time so that the reader can get in between.
  EXPECT_TRUE(wait_until([&] {
    MutexLock lock(state.mutex);
    return state.children.empty() && !state.current_generation;
  }));
}

}  // namespace
}  // namespace vk::engine
