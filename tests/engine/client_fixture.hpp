#pragma once
// A running fake engine with this test's secrets, a sidecar whose endpoint
// names it, and readers of what the fake logged.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/engine_client.hpp"
#include "engine/sidecar.hpp"
#include "framework/command_table.hpp"
#include "support/fake_engine.hpp"
#include "support/processes.hpp"
#include "support/test_app.hpp"

namespace vk::engine::testing {

using namespace std::chrono_literals;

class FakeEngineClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started =
        vk::testing::start_fake_engine(install_.command(secrets_.token(), secrets_.tls_identity()));
    ASSERT_TRUE(started.has_value()) << started.error();
    engine_.emplace(std::move(*started));
    sidecar_.endpoint().replace_for_testing({kGeneration, port()});
  }

  static constexpr std::uint64_t kGeneration = 7;

  [[nodiscard]] std::uint16_t port() const { return engine_->port; }
  [[nodiscard]] std::string base() const { return engine_https_base(port()); }
  [[nodiscard]] EngineEndpointSnapshot snapshot() const { return {kGeneration, port()}; }
  [[nodiscard]] std::string token() { return std::string(secrets_.token()); }
  [[nodiscard]] const std::string& certificate() { return secrets_.tls_identity().certificate_pem; }

  void control(std::string_view json) const { install_.write_control(json); }

  // The paths the fake was asked for, in order.
  [[nodiscard]] std::vector<std::string> requested() const {
    std::vector<std::string> urls;
    for (const auto& entry : install_.request_log(engine_->child.handle.pid())) {
      const std::string url = entry["url"].get<std::string>();
      urls.push_back(url.substr(0, url.find('?')));
    }
    return urls;
  }
  [[nodiscard]] std::vector<json::Value> log() const {
    return install_.request_log(engine_->child.handle.pid());
  }

  // A fresh client's challenge with a good nonce.
  Expected<void, std::string> challenge(std::chrono::nanoseconds budget = 1500ms) {
    auto client = build_engine_client(certificate());
    if (!client) return unexpected(client.error());
    return verify_engine_identity(sidecar_.endpoint(), snapshot(), budget, **client, base(),
                                  token(), std::string(43, 'n'), port());
  }

  // An application whose table runs `handler` for the asynchronous command
  // `name`, with the windows "main" and "call-1", started. `table` outlives it.
  static std::unique_ptr<framework::App> start_command_app(framework::CommandTable& table,
                                                           std::string_view name,
                                                           framework::CommandHandler handler) {
    table.add(name, framework::CommandKind::Async, std::move(handler));
    vk::testing::TestAppOptions options;
    for (const char* label : {"main", "call-1"}) {
      framework::WindowSettings window;
      window.label = label;
      options.windows.push_back(window);
    }
    auto app = vk::testing::make_test_app(table, std::move(options));
    app->start();
    return app;
  }

  EngineSecrets secrets_;
  vk::testing::FakeEngineInstall install_;
  std::optional<vk::testing::RunningFakeEngine> engine_;
  EngineSidecar sidecar_{secrets_, EngineLaunchSeams{}};
};

}  // namespace vk::engine::testing
