#include "engine/supervisor.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fatal.hpp"
#include "engine/base_publication.hpp"
#include "engine/health.hpp"
#include "engine/launcher.hpp"
#include "engine/lifecycle.hpp"
#include "platform/tcp_probe.hpp"

namespace vk::engine {
namespace {

// How long the task awaits a probe beyond the probe's own timeout before it
// counts the probe as lost.
constexpr std::chrono::milliseconds kProbeGrace{2000};

bool healthy(EngineSidecar& sidecar, const SupervisorTimings& timings,
             EngineEndpointSnapshot snapshot) {
  // A nonce that cannot be made counts as an unhealthy cycle.
  const auto nonce = generate_state_nonce(sidecar.nonce_source());
  if (!nonce) return false;
  const auto health = check_engine_health(sidecar, timings.health_budget, sidecar.secrets().token(),
                                          *nonce, snapshot.generation, snapshot.port);
  return health && health->ok;
}

bool probe(Runtime& runtime, EngineSidecar& sidecar, const SupervisorTimings& timings,
           const SupervisorSeams& seams) {
  const EngineEndpoint* endpoint = &sidecar.endpoint();
  const auto timeout = timings.probe_timeout;
  auto probed =
      runtime.run_blocking(timeout + kProbeGrace, [endpoint, timeout, scripted = seams.probe] {
        return scripted ? scripted() : probe_engine_port(*endpoint, timeout);
      });
  if (!probed && probed.error().reason == BlockingLost::Reason::Refused) {
    fatal("the engine supervisor could not start its probe");
  }
  return probed && *probed;
}

// The current child, taken out of the record and killed with no lock held;
// nothing when none is current.
void retire_current_child(EngineLifecycleState* state) {
  if (state == nullptr) return;
  std::vector<EngineChildEntry> taken;
  {
    MutexLock lock(state->mutex);
    const std::optional<std::uint64_t> current = state->current_generation;
    state->current_generation.reset();
    if (current) {
      if (auto retired = retire_engine_child(*state, *current))
        taken.push_back(std::move(*retired));
    }
    state->changed.notify_all();
  }
  kill_engine_children(std::move(taken));
}

// The pause after a cycle; true when the program is stopping.
bool pause(EngineLifecycleState* state, std::chrono::milliseconds duration) {
  if (state == nullptr) {
    std::this_thread::sleep_for(duration);
    return false;
  }
  MutexLock lock(state->mutex);
  return lock.wait_for(state->changed, duration,
                       [state]() VK_REQUIRES(state->mutex) { return state->stopping; });
}

}  // namespace

bool probe_engine_port(const EngineEndpoint& endpoint, std::chrono::milliseconds timeout) {
  const std::uint16_t port = engine_endpoint_snapshot(endpoint).port;
  if (port == 0) return false;
  return platform::probe_tcp_loopback(port, timeout);
}

namespace {

void supervise_on(framework::AppHandle app, Runtime& runtime, EngineSidecar& sidecar,
                  SupervisorTimings timings, SupervisorSeams seams) {
  if (!seams.healthy) {
    seams.healthy = [&sidecar, timings](EngineEndpointSnapshot snapshot) {
      return healthy(sidecar, timings, snapshot);
    };
  }
  EngineLifecycleState* state = try_engine_lifecycle_state(app);
  std::uint32_t unreachable_streak = 0;
  std::uint32_t unhealthy_streak = 0;
  std::uint32_t restart_count = 0;
  for (;;) {
    if (state != nullptr && is_engine_stopping(*state)) return;
    const EngineEndpointSnapshot snapshot = engine_endpoint_snapshot(sidecar.endpoint());
    bool restart_due = false;
    if (snapshot.port != 0 && seams.healthy(snapshot)) {
      unreachable_streak = 0;
      unhealthy_streak = 0;
    } else if (state != nullptr && is_engine_stopping(*state)) {
      return;  // the exit began during the health check
    } else if (probe(runtime, sidecar, timings, seams)) {
      unreachable_streak = 0;
      restart_due = ++unhealthy_streak >= kUnhealthyThreshold;
    } else {
      unhealthy_streak = 0;
      restart_due = ++unreachable_streak >= kUnreachableThreshold;
    }
    if (restart_due) {
      if (restart_count == kRestartLimit) return;
      ++restart_count;
      unreachable_streak = 0;
      unhealthy_streak = 0;
      retire_current_child(state);
      launch_engine(app, sidecar);
    }
    if (pause(state, timings.pause)) return;
  }
}

}  // namespace

void supervise_engine(framework::AppHandle app, EngineSidecar& sidecar, SupervisorTimings timings,
                      SupervisorSeams seams) {
  Runtime& runtime = app.runtime();
  supervise_on(std::move(app), runtime, sidecar, timings, std::move(seams));
}

void start_engine(const framework::AppHandle& app, EngineSidecar& sidecar,
                  SupervisorTimings timings) {
  if (auto main = app.get_webview_window("main")) {
    (void)eval_in_webview(*main, std::string(kInitialEngineBaseScript));
  }
  launch_engine(app, sidecar);
  // Without a lifecycle nothing launches and nothing could end the task.
  if (try_engine_lifecycle_state(app) == nullptr) return;
  // The runtime is taken here, while the application runs: the handle gives
  // none once the application's destruction began, which the task may
  // outlive by a step (the runtime waits for it).
  Runtime& runtime = app.runtime();
  runtime.spawn([app, &runtime, &sidecar, timings] {
    supervise_on(app, runtime, sidecar, timings, SupervisorSeams{});
  });
}

}  // namespace vk::engine
