#pragma once
// The framework's own command groups that pages reach as plugin commands
// ("plugin:event|listen", "plugin:window|create", ...). Like every plugin
// command they pass the access layer first. A command of a group that is not
// taken here is answered "Command {} not found" by the IPC layer.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/unique_function.hpp"

#include "framework/builtin_groups.hpp"
#include "framework/invocation.hpp"
#include "framework/window_settings.hpp"

namespace vk::framework {

inline constexpr std::string_view kToolkitVersion = "vk-framework 1";

// Runs jobs on the runtime's workers one at a time, in the order they were
// queued, so work taken off the main thread keeps its order (a page's events
// in the order it emitted them). Thread-safe; `run` never waits for a job.
class SerialLane : public std::enable_shared_from_this<SerialLane> {
 public:
  // Queues `job`; when the runtime cannot start a worker, the jobs queued
  // run on the calling thread instead.
  void run(Runtime& runtime, UniqueFunction<void()> job) VK_EXCLUDES(mutex_);

 private:
  void drain() VK_EXCLUDES(mutex_);

  Mutex mutex_;
  std::deque<UniqueFunction<void()>> jobs_ VK_GUARDED_BY(mutex_);
  bool running_ VK_GUARDED_BY(mutex_) = false;
};

// A lane for each window's page emits, so one window's large emit never
// holds up another window's, while each window's keep the order its page
// made them in. How much a lane holds is bounded by its window's calls in
// flight, which its emits are until queued. Main thread only; the lanes
// themselves are thread-safe.
class PageEmitLanes {
 public:
  // The lane of the window `label` (a driver's calls: ""), made when first
  // asked for.
  [[nodiscard]] std::shared_ptr<SerialLane> lane(std::string_view label);
  // The window has gone: its lane goes too, once the emits it took have
  // run (a later window of that label gets a lane of its own).
  void forget(std::string_view label);

 private:
  std::map<std::string, std::shared_ptr<SerialLane>, std::less<>> lanes_;
};

// What the groups answer from, owned by the application.
struct BuiltinState {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::atomic<std::uint64_t> next_listener_id{1};
  // Main thread only.
  RunEventListeners run_listeners;
  // A page's emit and emit_to write their payloads here, off the main
  // thread, on its window's lane. Main thread only.
  PageEmitLanes page_emits;
};

// The groups: "event" (listen, unlisten, emit, emit_to), "window" (create,
// close, and the queries of builtin_groups.hpp), "webview"
// (create_webview_window and the queries), "path", and "app" (name, version,
// identifier, toolkit_version, bundle_type, supports_multiple_windows,
// register_listener, remove_listener).
// True when the command was taken and answered. Main thread.
bool handle_builtin_command(std::string_view group, Invocation& invocation, BuiltinState& state);

}  // namespace vk::framework
