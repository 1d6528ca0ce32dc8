#include "engine/endpoint.hpp"

#include <limits>

namespace vk::engine {

EngineEndpointSnapshot EngineEndpoint::snapshot() const {
  MutexLock lock(mutex_);
  return {generation_, port_};
}

std::uint64_t EngineEndpoint::begin_launch() {
  // 0 means "no launch yet", so the wrap skips it.
  generation_ = generation_ == std::numeric_limits<std::uint64_t>::max() ? 1 : generation_ + 1;
  port_ = 0;
  return generation_;
}

void EngineEndpoint::replace_for_testing(EngineEndpointSnapshot value) {
  MutexLock lock(mutex_);
  generation_ = value.generation;
  port_ = value.port;
}

}  // namespace vk::engine
