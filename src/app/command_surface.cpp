#include "app/command_surface.hpp"

#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/projects.hpp"
#include "spatial/recovery.hpp"
#include "spatial/revisions.hpp"
#include "spatial/spatial_state.hpp"
#include "spatial/unlock.hpp"
#include "whatsapp/bridge_commands.hpp"

namespace vk::app {

framework::CommandTable build_command_table() {
  using framework::CommandKind;
  framework::CommandTable table;
  table.add("spatial_repository_status", CommandKind::Async, spatial::spatial_repository_status);
  table.add("spatial_project_unlock", CommandKind::Async, spatial::spatial_project_unlock);
  table.add("spatial_project_lock", CommandKind::Async, spatial::spatial_project_lock);
  table.add("spatial_recovery_export", CommandKind::Async, spatial::spatial_recovery_export);
  table.add("spatial_recovery_import", CommandKind::Async, spatial::spatial_recovery_import);
  table.add("spatial_project_create", CommandKind::Async, spatial::spatial_project_create);
  table.add("spatial_project_list", CommandKind::Async, spatial::spatial_project_list);
  table.add("spatial_project_get", CommandKind::Async, spatial::spatial_project_get);
  table.add("spatial_artifact_get", CommandKind::Async, spatial::spatial_artifact_get);
  table.add("spatial_artifact_put", CommandKind::Async, spatial::spatial_artifact_put);
  table.add("spatial_revision_get", CommandKind::Async, spatial::spatial_revision_get);
  table.add("spatial_revision_append", CommandKind::Async, spatial::spatial_revision_append);
  table.add("whatsapp_status", CommandKind::Sync, whatsapp::whatsapp_status);
  return table;
}

}  // namespace vk::app
