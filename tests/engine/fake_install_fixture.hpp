#pragma once
// An application with a headless "main" window, the `engine_base` command and
// a registered engine lifecycle, and a sidecar whose launcher runs the fake
// engine as a real child from a temporary install folder, with an empty
// environment. The pid of every child started is kept.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/base_publication.hpp"
#include "engine/launcher.hpp"
#include "engine/lifecycle.hpp"
#include "engine/sidecar.hpp"
#include "framework/command_table.hpp"
#include "platform/child_process.hpp"
#include "support/fake_engine.hpp"
#include "support/test_app.hpp"

namespace vk::engine::testing {

class FakeEngineAppTest : public ::testing::Test {
 private:
  // First, so the start seam's record outlives every other member.
  std::mutex mutex_;
  std::vector<pid_t> pids_;

 protected:
  FakeEngineAppTest() {
    table_.add("engine_base", framework::CommandKind::Sync,
               engine_base_command(sidecar_.endpoint()));
    vk::testing::TestAppOptions options;
    framework::WindowSettings main;
    main.label = "main";
    options.windows.push_back(main);
    app_ = vk::testing::make_test_app(table_, std::move(options));
    app_->start();
    app_->states().manage(std::make_unique<EngineLifecycleState>());
  }
  // A live child would keep the runtime (its reader) waiting. Stopping twice
  // is harmless, so a derived fixture may stop first.
  ~FakeEngineAppTest() override {
    stop_engine_lifecycle(app_->handle());
    app_.reset();
  }

  // The pids of the children started so far, in order.
  std::vector<pid_t> pids() {
    std::lock_guard lock(mutex_);
    return pids_;
  }

  vk::testing::FakeEngineInstall install_;
  EngineSecrets secrets_;
  EngineSidecar sidecar_{secrets_, seams()};
  framework::CommandTable table_;
  std::unique_ptr<framework::App> app_;

 private:
  EngineLaunchSeams seams() {
    EngineLaunchSeams seams = EngineLaunchSeams::platform();
    seams.executable_path = [this]() -> Expected<std::filesystem::path, std::error_code> {
      return install_.root() / "vk-shell";
    };
    seams.resource_dir =
        [this](const framework::AppHandle&) -> Expected<std::filesystem::path, std::string> {
      return install_.root();
    };
    seams.environment = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    seams.sidecar_command = [this](std::string_view name) {
      return platform::SidecarFolder(install_.root()).command(name);
    };
    seams.start = [this](const platform::ChildCommand& command)
        -> Expected<StartedEngineChild, std::error_code> {
      auto started = command.start();
      if (!started) return unexpected(started.error());
      std::lock_guard lock(mutex_);
      pids_.push_back(started->handle.pid());
      return adopt_started_child(std::move(*started));
    };
    return seams;
  }
};

}  // namespace vk::engine::testing
