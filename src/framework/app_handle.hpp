#pragma once
// The application handle and the window handle of our stand-in for the desktop
// web-view framework.
//
// The rule that keeps the system free of deadlocks: evaluating a script,
// emitting an event and every window operation only queue work for the main
// thread and return at once. Nothing in the framework ever waits for the main
// thread, so code on any thread may call these while holding its own locks,
// even when the main thread is itself waiting for those locks.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/runtime.hpp"
#include "common/unique_function.hpp"
#include "framework/state_registry.hpp"

namespace vk::framework {

namespace detail {
class AppCore;
}

class NativeWebview;
struct WindowSettings;
struct IpcCall;

// Where the application keeps its files. Each lookup may fail; the error is a
// sentence naming what could not be resolved.
class PathResolver {
 public:
  // A folder given here is used as is; an empty path stands for a folder
  // that cannot be resolved (for drivers and tests).
  struct Overrides {
    std::optional<std::filesystem::path> app_data_dir;
    std::optional<std::filesystem::path> document_dir;
    std::optional<std::filesystem::path> resource_dir;
  };

  PathResolver() = default;
  PathResolver(std::string identifier, Overrides overrides)
      : identifier_(std::move(identifier)), overrides_(std::move(overrides)) {}

  // $XDG_DATA_HOME (when absolute) or ~/.local/share, joined with the
  // application's identifier.
  [[nodiscard]] Expected<std::filesystem::path, std::string> app_data_dir() const;
  // The user's documents folder from the XDG user-dirs file, else ~/Documents.
  [[nodiscard]] Expected<std::filesystem::path, std::string> document_dir() const;
  // The folder of the running executable.
  [[nodiscard]] Expected<std::filesystem::path, std::string> resource_dir() const;

 private:
  std::string identifier_;
  Overrides overrides_;
};

// A handle to one webview window, by label. Cheap to copy; thread-safe. Every
// operation queues its work for the main thread and returns at once: true when
// the work was queued (the window may be gone by the time it runs, and the
// operation then does nothing).
class WebviewWindow {
 public:
  WebviewWindow(std::shared_ptr<detail::AppCore> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {}

  [[nodiscard]] const std::string& label() const noexcept { return label_; }

  bool unminimize() const;
  bool show() const;
  bool set_focus() const;
  bool close() const;
  bool eval(std::string script) const;
  // Evaluates `script` and runs it again in each page the window loads later
  // (a reload included), until another replaces it.
  bool set_load_script(std::string script) const;
  // Runs `fn` on the main thread with the window's native webview.
  bool with_native(UniqueFunction<void(NativeWebview&)> fn) const;

 private:
  std::shared_ptr<detail::AppCore> core_;
  std::string label_;
};

using EventListener = std::function<void(std::string_view event, std::string_view payload)>;

// Whether queuing an event wakes a main thread that is waiting for work.
enum class EventWake : std::uint8_t {
  // At once; events queued before with `Later` are woken for with it.
  Now,
  // Not yet: the producer has more events at hand and wakes the main thread
  // once for all of them, with its last emission (`Now`) or with
  // `wake_for_events`, before it waits for anything or stops emitting.
  Later,
};

// The application handle: cheap to copy, thread-safe. It stays safe to use
// after the application has ended: queuing work then fails (returns false)
// and window lookups find nothing.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<detail::AppCore> core) : core_(std::move(core)) {}

  [[nodiscard]] StateRegistry& states() const;
  template <class T>
  bool manage(std::unique_ptr<T> state) const {
    return states().manage(std::move(state));
  }
  template <class T>
  [[nodiscard]] T* try_state() const {
    return states().template try_state<T>();
  }
  template <class T>
  [[nodiscard]] T& state() const {
    return states().template state<T>();
  }

  // The shared asynchronous runtime. Only while the application runs.
  [[nodiscard]] Runtime& runtime() const;
  [[nodiscard]] const PathResolver& paths() const;

  // The window of that label, if one exists now.
  [[nodiscard]] std::optional<WebviewWindow> get_webview_window(std::string_view label) const;
  // The labels of the windows that exist now, in byte order.
  [[nodiscard]] std::vector<std::string> window_labels() const;

  // Queues the event (payload: JSON text) for every window and every native
  // listener of its name. False when the application has ended. Events
  // travel on a lane of their own: answers and window work queued after
  // them wait for one batch of events at most, never for all of them. Once
  // the exit sequence has begun, events are dropped (no page sees them).
  bool emit(std::string_view event, std::string payload) const;
  // Queues the event for the window of that label only (and native listeners).
  // With `EventWake::Later` the event is queued in its place (nothing overtakes
  // it, and it counts against the room below), but the main thread may not
  // be woken for it until this or another producer emits with `Now` or calls
  // `wake_for_events`; the main thread delivers it earlier when it wakes for
  // other work.
  bool emit_to(std::string_view label, std::string_view event, std::string payload,
               EventWake wake = EventWake::Now) const;
  // Wakes the main thread for events queued with `EventWake::Later`;
  // nothing when there are none. Never waits; any thread.
  void wake_for_events() const;
  // For a producer that must not outrun the pages: true at once while the
  // events not yet delivered are fewer than 1,024 and 4 MiB; otherwise
  // wakes the main thread for them (`wake_for_events`) and waits at most
  // `bound` until half of them are delivered. True when they are, or once the exit
  // sequence has begun or the application has ended (nothing is held back then); false at the
  // bound. Waits for the main thread's progress: call it with no lock held, never on the main
  // thread.
  [[nodiscard]] bool wait_for_event_room(std::chrono::milliseconds bound) const;
  // Native listeners run on the main thread. The id unlistens.
  std::uint64_t listen(std::string event, EventListener listener) const;
  void unlisten(std::uint64_t id) const;

  // What became of a window creation, on the main thread: an error is a
  // sentence ("a window labelled `main` already exists", or the back end's).
  using WindowCreated = UniqueFunction<void(Expected<void, std::string>)>;
  // Queues a window creation (main thread); the window exists once it ran.
  // `created`, if given, then hears whether it was made: a label already in
  // use makes none. False when it could not be queued (the application has
  // ended); `created` is then dropped unheard.
  bool create_window(const WindowSettings& settings, WindowCreated created = {}) const;

  // Ends the event loop with this exit code, through ExitRequested and Exit.
  // The exit token is requested at once, on the calling thread; the exit
  // sequence runs when the main thread comes to it. `reason` says why, on one
  // line, for ExitRequested (RunEvent::reason); the first exit carried out
  // is the one reported.
  bool exit(int code, std::string reason = {}) const;
  // Like exit(0), and the program starts again once the loop has ended.
  bool restart(std::string reason = {}) const;

  // Hands a page's call to the IPC layer, queued for the main thread; a call
  // that can no longer be queued is rejected. For back ends and drivers.
  void ipc(IpcCall call) const;

  // Stop is requested as soon as the exit is asked for: at once on the
  // thread that calls `exit` or `restart` (a signal's waiter, say, while the
  // main thread is still busy), or when the last window closes; in any case
  // before ExitRequested reaches anyone. An exit asked for always follows.
  // Work that waits (a listener, a transfer) watches it and ends early, so
  // the exit is never held by it; what stops taking new work at the exit
  // (the single-instance channel) registers a std::stop_callback, which runs
  // on the asking thread and must return promptly. Any thread.
  [[nodiscard]] std::stop_token exit_token() const;

  // Queues `task` for the main thread; false when the loop is gone for good.
  bool run_on_main_thread(UniqueFunction<void()> task) const;

  // True on the thread that runs (or ran) the event loop, or on the driving
  // thread when no loop runs.
  [[nodiscard]] bool is_main_thread() const;

  [[nodiscard]] const std::shared_ptr<detail::AppCore>& core() const noexcept { return core_; }

 private:
  std::shared_ptr<detail::AppCore> core_;
};

// A handle that does not keep the application alive, for what the
// application itself owns (its states): a strong handle there would make the
// application own its own owner and never be freed.
class WeakAppHandle {
 public:
  explicit WeakAppHandle(const AppHandle& app) : core_(app.core()) {}

  // The application, while it exists.
  [[nodiscard]] std::optional<AppHandle> upgrade() const {
    if (auto core = core_.lock()) return AppHandle(std::move(core));
    return std::nullopt;
  }

 private:
  std::weak_ptr<detail::AppCore> core_;
};

}  // namespace vk::framework
