#include "app/command_surface.hpp"

#include "spatial/spatial_state.hpp"

namespace vk::app {

framework::CommandTable build_command_table() {
  using framework::CommandKind;
  framework::CommandTable table;
  table.add("spatial_repository_status", CommandKind::Async, spatial::spatial_repository_status);
  return table;
}

}  // namespace vk::app
