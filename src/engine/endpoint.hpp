#pragma once
// The engine endpoint: which launch is the newest (its generation) and the
// loopback port its engine announced, if any. One instance per sidecar
// (EngineSidecar), never replaced.
//
// Lock order: the endpoint lock is taken before the lifecycle lock
// (EngineLifecycleState::mutex), never after it. While it is held, nothing
// waits for a child, the network, a sleep or the main thread.
#include <cstdint>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"

namespace vk::engine {

struct EngineEndpointSnapshot {
  // 0 before the first launch, never again afterwards.
  std::uint64_t generation = 0;
  // 0 while the engine of that generation has announced no port.
  std::uint16_t port = 0;

  friend bool operator==(const EngineEndpointSnapshot&, const EngineEndpointSnapshot&) = default;
};

// Thread-safe. The writers (the launcher's begin and registration steps, the
// output reader's port steps) hold `mutex()` around their read and change,
// and hand the engine base script to the main window before releasing it, so
// the window receives the scripts in the order of the changes.
class EngineEndpoint {
 public:
  EngineEndpoint() = default;
  EngineEndpoint(const EngineEndpoint&) = delete;
  EngineEndpoint& operator=(const EngineEndpoint&) = delete;

  // Both fields read in one locked step, so they belong together.
  [[nodiscard]] EngineEndpointSnapshot snapshot() const VK_EXCLUDES(mutex_);

  [[nodiscard]] Mutex& mutex() const VK_RETURN_CAPABILITY(mutex_) { return mutex_; }
  [[nodiscard]] EngineEndpointSnapshot current() const VK_REQUIRES(mutex_) {
    return {generation_, port_};
  }
  // Opens the next generation (after the largest value comes 1, never 0) with
  // port 0, and gives it.
  std::uint64_t begin_launch() VK_REQUIRES(mutex_);
  void set_port(std::uint16_t port) VK_REQUIRES(mutex_) { port_ = port; }

  // Puts the endpoint in any state at once; for tests only (a generation
  // near the wrap, a launch that moved on behind a request's back).
  void replace_for_testing(EngineEndpointSnapshot value) VK_EXCLUDES(mutex_);

 private:
  friend struct EngineLifecycleState;  // names mutex_ in its lock order
  mutable Mutex mutex_;
  std::uint64_t generation_ VK_GUARDED_BY(mutex_) = 0;
  std::uint16_t port_ VK_GUARDED_BY(mutex_) = 0;
};

// The endpoint's generation and port, read in one locked step. For
// `engine_base`, the engine client and the supervisor.
[[nodiscard]] inline EngineEndpointSnapshot engine_endpoint_snapshot(
    const EngineEndpoint& endpoint) {
  return endpoint.snapshot();
}

}  // namespace vk::engine
