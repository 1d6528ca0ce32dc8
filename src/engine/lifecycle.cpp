#include "engine/lifecycle.hpp"

namespace vk::engine {

// Nothing moves the endpoint until the launcher exists, so its starting value
// is all there is to read.
EngineEndpointSnapshot engine_endpoint_snapshot() noexcept { return EngineEndpointSnapshot{}; }

std::string format_engine_base(std::uint16_t port) {
  if (port == 0) return "in-process";
  return "https://127.0.0.1:" + std::to_string(port);
}

void launch_engine(const framework::AppHandle&) {}

void supervise_engine(framework::AppHandle) {}

void stop_engine_lifecycle(const framework::AppHandle&) {}

}  // namespace vk::engine
