#pragma once
// The application-wide record of every engine child still alive: which one is
// current, which are being killed, whether the program is stopping and how
// many launches are running; and the stop procedure the exit handler runs.
//
// A child's life as this record sees it: registered in `children` (current or
// not); then either its reader reports its termination while it is still
// there, or it is retired (moved to `terminating` and killed) and its reader
// later reports its termination. Generations order overlapping launches: a
// step that let go of a lock compares generations again before it changes
// anything.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "engine/endpoint.hpp"
#include "framework/app_handle.hpp"

namespace vk::engine {

// What the lifecycle needs of a started child: killing it. The program's is
// the platform's child handle; tests give fakes.
class EngineChildHandle {
 public:
  virtual ~EngineChildHandle() = default;
  // Asks for the child's end; an error (the child is gone already, say) is
  // not a reason to stop waiting for its termination report. Any thread.
  [[nodiscard]] virtual Expected<void, std::error_code> kill() = 0;
};

using EngineChildEntry = std::pair<std::uint64_t, std::unique_ptr<EngineChildHandle>>;

// Registered with the application by type, empty, before any window exists.
// Every field sits under `mutex`; every change a waiter may await (setting
// `stopping`, a launch's registration and its final count-out, a reader's
// termination step, a retirement) notifies all on `changed` before the lock
// is released. The stop procedure is the only waiter.
struct EngineLifecycleState {
  // Taken after the endpoint lock when both are held (the launcher's
  // registration), never the other way round.
  Mutex mutex VK_ACQUIRED_AFTER(EngineEndpoint::mutex_);
  std::condition_variable changed;

  // The child the sidecar treats as the running engine. Set only by a launch
  // that registered under the endpoint's own generation while not stopping.
  std::optional<std::uint64_t> current_generation VK_GUARDED_BY(mutex);
  // Launches past their start check and not yet finished.
  std::uint64_t spawns_in_flight VK_GUARDED_BY(mutex) = 0;
  // Started children not yet reported ended and not taken out for killing.
  std::map<std::uint64_t, std::unique_ptr<EngineChildHandle>> children VK_GUARDED_BY(mutex);
  // Children taken out and killed whose termination is not yet reported.
  std::set<std::uint64_t> terminating VK_GUARDED_BY(mutex);
  // Set once by the stop procedure; never cleared.
  bool stopping VK_GUARDED_BY(mutex) = false;
};

// The registered state, or null: without one there is no lifecycle (nothing
// launches, readers skip their cleanup, the stop procedure does nothing).
[[nodiscard]] EngineLifecycleState* try_engine_lifecycle_state(const framework::AppHandle& app);

[[nodiscard]] bool is_engine_stopping(EngineLifecycleState& state) VK_EXCLUDES(state.mutex);

// Adds a generation to the set of those being stopped.
void insert_engine_generation(std::set<std::uint64_t>& terminating, std::uint64_t generation);

// Retires a registered child: takes it out of `children` and adds its
// generation to `terminating`. The caller notifies, releases the lock and
// then kills the child (kill_engine_children). None when the generation is
// not registered.
[[nodiscard]] std::optional<EngineChildEntry> retire_engine_child(EngineLifecycleState& state,
                                                                  std::uint64_t generation)
    VK_REQUIRES(state.mutex);

// Kills each child in list order, ignores every failure, and releases the
// handles. Call it with no lock held.
void kill_engine_children(std::vector<EngineChildEntry> children);

// The stop procedure, for the exit handler; main thread. Sets `stopping`,
// waits out the launches in flight, takes every registered child and kills
// them one at a time in ascending order of generation with no lock held, and
// returns only when no launch is in flight, no child is registered and every
// killed child's termination has been reported by its reader. No time limit:
// it relies on every started child's event stream ending with a termination
// report. Does nothing when no lifecycle state is registered; a second call
// finds nothing left to stop.
void stop_engine_lifecycle(const framework::AppHandle& app);

}  // namespace vk::engine
