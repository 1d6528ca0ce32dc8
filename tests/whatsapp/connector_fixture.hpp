#pragma once
// A bridge and a host over an installed fake connector
// (tests/peers/fake-connector), started through the build's connector
// program and keeper as the shell starts it, with generous timings unless a
// test scales them down.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge_fixture.hpp"
#include "platform/signals.hpp"
#include "runtime_fixture.hpp"
#include "support/owned_process_tree.hpp"
#include "support/processes.hpp"
#include "support/wait.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp::testing {

using namespace std::chrono_literals;
using vk::testing::ProcessId;

inline const std::filesystem::path kFakeConnector =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/peers/fake-connector/index.mjs";

class ConnectorRunTest : public ::testing::Test {
 protected:
  ConnectorRunTest() : runtime_(kFakeConnector) {
    platform::ignore_sigpipe_once();
    use_timings(vk::whatsapp::testing::generous_timings());
  }

  ~ConnectorRunTest() override {
    // The trees go with the bridge; make sure no start is left waiting.
    for (auto& thread : threads_) vk::testing::join_within(thread, "a thread of the test");
  }

  void use_timings(BridgeTimings timings) {
    host_ = std::make_shared<FolderBridgeHost>(runtime_.resource_root(), runtime_.app_data_folder(),
                                               timings);
  }

  [[nodiscard]] std::filesystem::path log_folder() const {
    return runtime_.app_data_folder() / "fake-connector";
  }
  void write_scenario(const nlohmann::json& scenario) const {
    std::filesystem::create_directories(log_folder());
    vk::testing::write_file(log_folder() / "scenario.json", scenario.dump());
  }
  // The next case of a table: a new bridge, the fake's logs of the last case
  // gone, and this case's scenario written.
  void begin_case(const nlohmann::json& scenario) {
    bridge_ = std::make_shared<WhatsAppBridgeState>();
    std::filesystem::remove_all(log_folder());
    write_scenario(scenario);
  }
  void make_session() const {
    std::filesystem::create_directories(runtime_.app_data_folder() /
                                        "whatsapp-auth/session-velkor");
  }
  [[nodiscard]] std::optional<nlohmann::json> read_log(std::string_view name) const {
    const auto path = log_folder() / name;
    if (!std::filesystem::exists(path)) return std::nullopt;
    return nlohmann::json::parse(vk::testing::read_file(path), nullptr, false);
  }
  // The process ids the fake reported, once it has written them whole;
  // nothing (and a failure) when it never does.
  [[nodiscard]] std::optional<nlohmann::json> reported_pids() const {
    std::optional<nlohmann::json> pids;
    if (vk::testing::wait_until(
            [&] { return (pids = read_log("pids.json")) && !pids->is_discarded(); })) {
      return pids;
    }
    ADD_FAILURE() << "the fake connector reported no process ids";
    return std::nullopt;
  }
  // The leader and grandchildren the fake reported, as running processes.
  std::vector<ProcessId> reported_processes() const {
    const std::optional<nlohmann::json> pids = reported_pids();
    std::vector<ProcessId> ids;
    if (!pids) return ids;
    std::vector<pid_t> all{(*pids)["leader"].get<pid_t>()};
    for (const auto& pid : (*pids)["grandchildren"]) all.push_back(pid.get<pid_t>());
    for (const pid_t pid : all) {
      if (auto id = vk::testing::identify(pid)) ids.push_back(*id);
    }
    return ids;
  }

  // The command lines the connector read, as their types.
  [[nodiscard]] std::vector<std::string> written_types() const {
    std::vector<std::string> types;
    std::istringstream lines(stdin_log());
    for (std::string line; std::getline(lines, line);) {
      types.push_back(nlohmann::json::parse(line)["type"].get<std::string>());
    }
    return types;
  }
  // What the connector read, as it logged it; empty when it read nothing.
  [[nodiscard]] std::string stdin_log() const {
    const auto path = log_folder() / "stdin.log";
    return std::filesystem::exists(path) ? vk::testing::read_file(path) : std::string();
  }

  RunView view() {
    BridgeLock state(bridge_->state);
    return vk::whatsapp::testing::view_of(bridge_->run);
  }

  bool wait_for_state(ProcessState wanted) {
    return vk::testing::wait_until([&] { return view().process_state == wanted; });
  }

  std::size_t events_of_type(std::string_view type) const {
    std::size_t count = 0;
    for (const auto& event : host_->emitted()) {
      auto payload = nlohmann::json::parse(event.payload);
      if (payload["event"]["type"] == type) ++count;
    }
    return count;
  }

  vk::whatsapp::testing::RuntimeFixture runtime_;
  std::shared_ptr<WhatsAppBridgeState> bridge_ = std::make_shared<WhatsAppBridgeState>();
  std::shared_ptr<FolderBridgeHost> host_;
  std::vector<std::thread> threads_;
};

}  // namespace vk::whatsapp::testing
