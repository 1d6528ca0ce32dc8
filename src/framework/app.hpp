#pragma once
// The application handle of our stand-in for the desktop web-view framework:
// the shared runtime, the application-wide states, the path resolver and the
// command table that invocations are routed through.
#include <filesystem>
#include <optional>

#include "common/runtime.hpp"
#include "framework/command_table.hpp"
#include "framework/invocation.hpp"
#include "framework/state_registry.hpp"

namespace vk::framework {

// What the path resolver knows. The application-data folder is absent when it
// cannot be resolved.
struct AppPaths {
  std::optional<std::filesystem::path> app_data_dir;
};

// Owns the runtime and the states. The command table must outlive the app.
// Destroying the app waits for every task it spawned.
class App {
 public:
  App(const CommandTable& commands, AppPaths paths,
      Runtime::Limits limits = Runtime::default_limits());
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Runtime& runtime() noexcept { return runtime_; }
  [[nodiscard]] StateRegistry& states() noexcept { return states_; }
  [[nodiscard]] const StateRegistry& states() const noexcept { return states_; }
  [[nodiscard]] const AppPaths& paths() const noexcept { return paths_; }

  // The IPC entry: routes the invocation through the command table, or
  // rejects it with "Command {} not found" when no command has its name.
  void invoke(Invocation invocation);

 private:
  const CommandTable& commands_;
  AppPaths paths_;
  StateRegistry states_;
  // Last, so it is destroyed first: tasks still running use the states.
  Runtime runtime_;
};

}  // namespace vk::framework
