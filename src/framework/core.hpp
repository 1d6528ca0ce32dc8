#pragma once
// The shared core behind App, AppHandle and WebviewWindow. Internal to the
// framework: nothing outside src/framework includes it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/job_queue.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "framework/app.hpp"
#include "framework/builtin_commands.hpp"
#include "framework/main_lanes.hpp"

namespace vk::framework::detail {

class AppCore final : public BackendHost {
 public:
  AppCore() = default;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
  ~AppCore() override;

  // Set once at build time, read-only afterwards.
  std::weak_ptr<AppCore> self;
  PathResolver paths;
  std::unique_ptr<StateRegistry> states;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<WindowBackend> backend;
  std::vector<std::unique_ptr<Plugin>> plugins;
  InvokeHandler router;
  SetupHook setup;
  AccessHook access;
  AssetHandler assets;
  std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
  std::vector<WindowSettings> configured_windows;
  BuiltinState builtins;

  [[nodiscard]] AppHandle handle() { return AppHandle(self.lock()); }

  // Queues work for the main thread (a task of the lanes); false once the
  // application has ended.
  bool post(UniqueFunction<void()> task) VK_EXCLUDES(mutex_);
  // Marks the application ended: nothing more can be queued.
  void end() VK_EXCLUDES(mutex_);

  // Queues an event (see MainLanes and EventWake); false once the
  // application has ended.
  bool emit_event(MainLanes::Event event, EventWake wake = EventWake::Now) VK_EXCLUDES(mutex_);
  // Queues the events' ticket left owed by emissions with EventWake::Later.
  void wake_for_events() VK_EXCLUDES(mutex_);
  // Requested as soon as the exit is asked for (ask_exit), and at the
  // latest when the exit sequence begins.
  [[nodiscard]] std::stop_token exit_token() const { return exit_source_.get_token(); }
  // Requests the exit token on the calling thread, for an exit that has been
  // asked for and is on its way to the main thread. Any thread.
  void ask_exit() { exit_source_.request_stop(); }
  // See MainLanes::wait_for_room; the owed ticket is queued before a wait.
  [[nodiscard]] bool wait_for_event_room(std::chrono::milliseconds bound) VK_EXCLUDES(mutex_);

  [[nodiscard]] bool has_window(std::string_view label) const VK_EXCLUDES(mutex_);
  [[nodiscard]] std::vector<std::string> window_labels() const VK_EXCLUDES(mutex_);
  // Queues `dispatch_ipc`; a call that cannot be queued is rejected.
  void post_ipc(IpcCall call);
  std::uint64_t add_listener(std::string event, EventListener listener)
      VK_EXCLUDES(listeners_mutex_);
  void remove_listener(std::uint64_t id) VK_EXCLUDES(listeners_mutex_);

  void set_main_thread() { main_thread_.store(std::this_thread::get_id()); }
  [[nodiscard]] bool is_main_thread() const {
    return main_thread_.load() == std::this_thread::get_id();
  }

  // --- Main thread only below. ---
  void start(RunCallback callback);
  Expected<void, std::string> create_window(const WindowSettings& settings);
  // The window of that label, or null.
  [[nodiscard]] BackendWindow* window(std::string_view label);
  // Takes the event's payload over (it is shared by the windows, not copied
  // for each); counts it delivered once no window keeps it.
  void deliver_event(MainLanes::Event& given) VK_EXCLUDES(listeners_mutex_);
  // Runs the exit sequence once; later requests do nothing. `reason` goes to
  // ExitRequested.
  void request_exit(int code, bool restart, std::string reason);
  void dispatch_ipc(IpcCall call);
  [[nodiscard]] const std::optional<RunOutcome>& outcome() const { return outcome_; }
  // Destroys every window without reporting them closed.
  void destroy_windows() VK_EXCLUDES(mutex_);

  // BackendHost.
  void window_closing(std::string_view label) override;
  void window_closed(std::string_view label) override;
  void ipc(IpcCall call) override { dispatch_ipc(std::move(call)); }
  AssetResponse serve_asset(std::string_view url_path) override;
  [[nodiscard]] std::vector<std::string> page_scripts() const override;
  // On one runner of the runtime's workers, in the order handed over; once
  // the runtime has shut down (or could start no thread), on the calling
  // thread.
  void release(std::shared_ptr<void> item) override;

 private:
  void send_run_event(const RunEvent& event);
  // Where what a call brought goes once the main thread is done with it:
  // `given` (the back end's), else this application's releaser; freed where
  // it is off the main thread, and when small enough to free in a moment.
  [[nodiscard]] ReleaseSent release_for(ReleaseSent given);
  // Queues a ticket (see MainLanes) in the back end, under mutex_, which
  // keeps it from racing the end; false once the application has ended.
  bool queue_ticket(UniqueFunction<void()> ticket) VK_REQUIRES(mutex_);
  // The tickets, on the main thread.
  void run_task_ticket();
  void run_call_ticket();
  void run_events_ticket();

  MainLanes lanes_;
  std::stop_source exit_source_;
  // The application's releaser: one runner frees what calls brought, so a
  // flood of them holds one thread; what it has not freed when the runtime
  // shuts down is left to the runner, abandoned with the runtime's work.
  JobQueue releases_{1};

  mutable Mutex mutex_;
  bool ended_ VK_GUARDED_BY(mutex_) = false;
  // The events' ticket is due (the lanes count it as queued) but was held
  // back by an emission with EventWake::Later: the next emission with Now,
  // or wake_for_events, queues it.
  bool events_wake_owed_ VK_GUARDED_BY(mutex_) = false;
  std::set<std::string, std::less<>> window_labels_ VK_GUARDED_BY(mutex_);
  // The native listeners have a lock of their own: the main thread looks at
  // them for every event it delivers, and under mutex_ a producer queueing
  // the next event (and waking the main thread while it still held mutex_)
  // sent the woken main thread back to sleep on it about once in five events.
  mutable Mutex listeners_mutex_;
  std::map<std::uint64_t, std::pair<std::string, EventListener>> listeners_
      VK_GUARDED_BY(listeners_mutex_);
  std::uint64_t next_listener_ VK_GUARDED_BY(listeners_mutex_) = 1;
  std::atomic<std::thread::id> main_thread_{};

  // Main thread only.
  std::map<std::string, std::unique_ptr<BackendWindow>, std::less<>> windows_;
  bool started_ = false;
  bool exiting_ = false;
  // The windows whose close was asked for and is not yet carried out.
  std::set<std::string, std::less<>> closing_;
  // The last window's close was asked for: the exit follows its closed
  // notice, whatever was made meanwhile.
  bool last_window_closing_ = false;
  RunCallback callback_;
  std::optional<RunOutcome> outcome_;
};

}  // namespace vk::framework::detail
