#pragma once
// The spatial repository's commands under the names and kinds the shell's
// router serves them with, for tests that drive them without the
// application layer. Each body reads its own arguments and applies its own
// gate, so a table of these answers as the router does; app_router_test
// holds the router to these same bodies.
#include <span>
#include <string_view>

#include "framework/command_table.hpp"
#include "framework/invocation.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/projects.hpp"
#include "spatial/recovery.hpp"
#include "spatial/revisions.hpp"
#include "spatial/spatial_state.hpp"
#include "spatial/unlock.hpp"

namespace vk::spatial {

struct CommandBinding {
  std::string_view name;
  framework::CommandKind kind;
  void (*body)(framework::Invocation);
};

inline constexpr CommandBinding kSpatialCommands[] = {
    {"spatial_repository_status", framework::CommandKind::Async, spatial_repository_status},
    {"spatial_project_unlock", framework::CommandKind::Async, spatial_project_unlock},
    {"spatial_project_lock", framework::CommandKind::Async, spatial_project_lock},
    {"spatial_recovery_export", framework::CommandKind::Async, spatial_recovery_export},
    {"spatial_recovery_import", framework::CommandKind::Async, spatial_recovery_import},
    {"spatial_project_create", framework::CommandKind::Async, spatial_project_create},
    {"spatial_project_list", framework::CommandKind::Async, spatial_project_list},
    {"spatial_project_get", framework::CommandKind::Async, spatial_project_get},
    {"spatial_revision_get", framework::CommandKind::Async, spatial_revision_get},
    {"spatial_revision_append", framework::CommandKind::Async, spatial_revision_append},
    {"spatial_artifact_get", framework::CommandKind::Async, spatial_artifact_get},
    {"spatial_artifact_put", framework::CommandKind::Async, spatial_artifact_put},
};

inline void add_commands(framework::CommandTable& table, std::span<const CommandBinding> commands) {
  for (const CommandBinding& command : commands)
    table.add(command.name, command.kind, command.body);
}

// Every spatial command, and nothing else.
inline framework::CommandTable spatial_command_table() {
  framework::CommandTable table;
  add_commands(table, kSpatialCommands);
  return table;
}

}  // namespace vk::spatial
