#pragma once
// The engine supervisor: one long-running task that asks the engine for its
// health and restarts it, through the launcher, when it stops answering; and
// the engine's share of start-up.
#include <chrono>
#include <cstdint>
#include <functional>

#include "engine/sidecar.hpp"
#include "framework/app_handle.hpp"

namespace vk::engine {

// Consecutive cycles that lead to a restart, and the restarts allowed.
inline constexpr std::uint32_t kUnreachableThreshold = 2;
inline constexpr std::uint32_t kUnhealthyThreshold = 24;
inline constexpr std::uint32_t kRestartLimit = 5;

// The supervisor's timings; tests shrink them.
struct SupervisorTimings {
  std::chrono::nanoseconds health_budget{3'500'000'000};
  std::chrono::milliseconds probe_timeout{2000};
  std::chrono::milliseconds pause{5000};
};

// The supervisor's two questions, so tests can script their answers. Empty
// members ask the real ones: a health check of the engine at the snapshot with
// a fresh nonce (true when it answered with "ok" true), and
// probe_engine_port. `probe` runs on the blocking pool.
struct SupervisorSeams {
  std::function<bool(EngineEndpointSnapshot)> healthy;
  std::function<bool()> probe;
};

// Whether anything accepts TCP connections on the endpoint's port, read when
// it runs: 127.0.0.1, a connect bounded by `timeout`, closed unused. Port 0
// gives false at once. Blocks; run it on the blocking pool.
[[nodiscard]] bool probe_engine_port(const EngineEndpoint& endpoint,
                                     std::chrono::milliseconds timeout);

// The supervisor's task, run on a worker of the runtime until the lifecycle
// is stopping (checked at the start of every cycle and during the pause,
// which ends at once when `stopping` is set) or a sixth restart falls due.
// Each cycle: with a port announced, a health check with a fresh nonce (ok
// true: both streaks end); otherwise, or when unhealthy, a probe of the port
// on the blocking pool: connectable raises the unhealthy streak (restart at
// 24), not connectable the unreachable streak (restart at 2). A restart
// retires the current child, if any, kills it with no lock held, and calls
// launch_engine. Reports nothing. `sidecar` must outlive the task; call it
// while the application runs.
void supervise_engine(framework::AppHandle app, EngineSidecar& sidecar,
                      SupervisorTimings timings = {}, SupervisorSeams seams = {});

// The setup hook's share, on the main thread: the initial base script for
// the window "main" when it exists (through the enqueue-only eval; a failure
// is ignored), the first launch, then supervise_engine spawned on the runtime
// with no handle kept. Without a registered lifecycle state (a driver's
// application) nothing launches, so no supervisor is spawned either.
void start_engine(const framework::AppHandle& app, EngineSidecar& sidecar,
                  SupervisorTimings timings = {});

}  // namespace vk::engine
