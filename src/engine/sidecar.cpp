#include "engine/sidecar.hpp"

namespace vk::engine {

EngineSidecar& process_engine_sidecar() {
  static auto* const sidecar =
      new EngineSidecar(process_engine_secrets(), EngineLaunchSeams::platform());
  return *sidecar;
}

}  // namespace vk::engine
