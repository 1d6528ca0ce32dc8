#pragma once
// What the launcher asks of the platform, as one struct of functions, so
// tests can give it a folder of their own, an environment of their own and
// children that are scripted streams with fake handles.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "engine/lifecycle.hpp"
#include "framework/app_handle.hpp"
#include "platform/child_process.hpp"

namespace vk::engine {

// A started engine child: its events and what kills it.
struct StartedEngineChild {
  std::unique_ptr<platform::ChildEventStream> events;
  std::unique_ptr<EngineChildHandle> handle;
};

struct EngineLaunchSeams {
  // The running executable's path; may fail.
  std::function<Expected<std::filesystem::path, std::error_code>()> executable_path;
  // The framework's resource folder; may fail.
  std::function<Expected<std::filesystem::path, std::string>(const framework::AppHandle&)>
      resource_dir;
  // Whether a path names an existing entry, links followed.
  std::function<bool(const std::filesystem::path&)> exists;
  // A variable of this process's environment; none when absent or not UTF-8.
  std::function<std::optional<std::string>(std::string_view name)> environment;
  // The command for a sidecar program by name; may fail.
  std::function<Expected<platform::ChildCommand, std::error_code>(std::string_view program)>
      sidecar_command;
  // Starts the prepared command. A test may hold a launch here, between the
  // start and the registration.
  std::function<Expected<StartedEngineChild, std::error_code>(const platform::ChildCommand&)> start;

  // The platform's own: /proc/self/exe, the path resolver's resource folder,
  // stat(), getenv(), programs beside the executable, real children.
  [[nodiscard]] static EngineLaunchSeams platform();
};

// A started platform child as an engine child (its handle kills by pidfd).
[[nodiscard]] StartedEngineChild adopt_started_child(platform::StartedChild child);

// command.start(), adopted.
[[nodiscard]] Expected<StartedEngineChild, std::error_code> start_engine_child(
    const platform::ChildCommand& command);

// getenv() as text: none when absent or not well-formed UTF-8. Reads the
// environment without changing it (nothing in the program calls setenv()).
[[nodiscard]] std::optional<std::string> read_environment_text(std::string_view name);

}  // namespace vk::engine
