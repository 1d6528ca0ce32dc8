/*
 * Binds the launcher's function slots to the real platform and adapts a platform child to the
 * engine's own types. The start slot runs the prepared command and passes the result through
 * adopt_started_child, which splits it into an event stream and a kill handle. They are separate
 * because the launcher moves the stream into a reader task and the handle into the lifecycle
 * state.
 */
#include "engine/launch_seams.hpp"

#include <string>

#include "json/text_rules.hpp"
#include "platform/environment_variable.hpp"
#include "platform/file_system.hpp"

namespace vk::engine {
namespace {

class PlatformEngineChild final : public EngineChildHandle {
 public:
  explicit PlatformEngineChild(platform::ChildHandle handle) : handle_(std::move(handle)) {}
  Expected<void, std::error_code> kill() override { return handle_.kill(); }

 private:
  platform::ChildHandle handle_;
};

}  // namespace

StartedEngineChild adopt_started_child(platform::StartedChild child) {
  return StartedEngineChild{std::move(child.events),
                            std::make_unique<PlatformEngineChild>(std::move(child.handle))};
}

Expected<StartedEngineChild, std::error_code> start_engine_child(
    const platform::ChildCommand& command) {
  auto started = command.start();
  if (!started) return unexpected(started.error());
  return adopt_started_child(std::move(*started));
}

std::optional<std::string> read_environment_text(std::string_view name) {
  auto value = platform::environment_variable(name);
  // An empty value is well-formed and is returned as empty text, which the launcher treats as set;
  // malformed bytes make it fall back as if the variable were absent.
  if (!value || !is_well_formed_utf8(*value)) return std::nullopt;
  return value;
}

EngineLaunchSeams EngineLaunchSeams::platform() {
  EngineLaunchSeams seams;
  seams.executable_path = [] { return platform::executable_path(); };
  seams.resource_dir = [](const framework::AppHandle& app) { return app.paths().resource_dir(); };
  seams.exists = [](const std::filesystem::path& path) {
    return platform::exists_following_links(path);
  };
  seams.environment = read_environment_text;
  seams.sidecar_command =
      [](std::string_view program) -> Expected<platform::ChildCommand, std::error_code> {
    // The folder is looked up at each call, so a failure becomes that launch's error and not one
    // of building the seams.
    auto folder = platform::SidecarFolder::beside_executable();
    if (!folder) return unexpected(folder.error());
    return folder->command(platform::program_file_name(program));
  };
  seams.start = start_engine_child;
  return seams;
}

}  // namespace vk::engine
