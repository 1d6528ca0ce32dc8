#pragma once
// What a window back end (headless, WebKitGTK, ...) gives the framework, and
// what the framework gives it. The framework core never includes a toolkit
// header: a back end lives in its own target behind these interfaces.
//
// Threads: the back end owns the main-thread loop. `post` may be called from
// any thread and never waits; everything else of these interfaces runs on the
// main thread only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/unique_function.hpp"
#include "framework/ipc.hpp"
#include "framework/window_settings.hpp"

namespace vk::framework {

// The kinds of permission a page may ask for. Only camera and microphone are
// ever decided by the application.
enum class PermissionKind { Microphone, Camera, Geolocation, Notifications, ClipboardRead, Other };

enum class PermissionState { Default, Allow, Deny };

// One permission request of a page, handed to each handler in turn on the main
// thread. A handler that leaves the state at Default decides nothing.
class PermissionRequest {
 public:
  PermissionRequest(PermissionKind kind, std::string uri) : kind_(kind), uri_(std::move(uri)) {}
  [[nodiscard]] PermissionKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& uri() const noexcept { return uri_; }
  [[nodiscard]] PermissionState state() const noexcept { return state_; }
  void set_state(PermissionState state) noexcept { state_ = state; }

 private:
  PermissionKind kind_;
  std::string uri_;
  PermissionState state_ = PermissionState::Default;
};

using PermissionHandler = std::function<void(PermissionRequest&)>;

// The back end's own webview, reached through `WebviewWindow::with_native` on
// the main thread.
class NativeWebview {
 public:
  virtual ~NativeWebview() = default;
  // Adds a handler for the life of the webview; handlers run in the order
  // added. False when the back end could not register it.
  virtual bool add_permission_handler(PermissionHandler handler) = 0;
};

// Positions and sizes in physical pixels (device pixels: logical pixels times
// the scale factor).
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};

// One display as the back end sees it.
struct MonitorInfo {
  std::string name;
  PhysicalPosition position;
  PhysicalSize size;
  // The part windows may use (without panels and docks).
  PhysicalPosition work_position;
  PhysicalSize work_size;
  double scale_factor = 1;
  friend bool operator==(const MonitorInfo&, const MonitorInfo&) = default;
};

// A window's state at one moment. Inner: the client area; outer: with the
// frame. The webview's place is relative to the client area.
struct WindowState {
  std::string title;
  Theme theme = Theme::Light;
  double scale_factor = 1;
  PhysicalPosition inner_position;
  PhysicalPosition outer_position;
  PhysicalSize inner_size;
  PhysicalSize outer_size;
  PhysicalPosition webview_position;
  PhysicalSize webview_size;
  bool fullscreen = false;
  bool minimized = false;
  bool maximized = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool enabled = true;
  bool always_on_top = false;
  // The window's devtools setting as configured (unset: the build decides).
  std::optional<bool> devtools;
  // The monitor the window is on (most of it), if any.
  std::optional<MonitorInfo> monitor;
};

using PrintDone = UniqueFunction<void(Expected<void, std::string>)>;

// One window with its one webview (same label), as the back end made it.
class BackendWindow {
 public:
  virtual ~BackendWindow() = default;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool set_focus() = 0;
  // Evaluates a script in the page; false when it could not be handed over.
  virtual bool eval(std::string_view script) = 0;
  // Evaluates `script` now and keeps it as the script each later page of the
  // window gets when it loads, replacing the one kept before. A back end
  // without page loads of its own only evaluates it.
  virtual bool set_load_script(std::string_view script) { return eval(script); }
  // Hands an event to the page's listeners. `payload` is JSON text.
  virtual void deliver_event(std::string_view event, std::string_view payload) = 0;
  // As deliver_event, with the payload shared instead of copied: a back end
  // that keeps it (a large one, handed on in pieces) keeps this one text for
  // every window. The event counts as delivered once this returns: a back
  // end that keeps events for a page that takes too little bounds them per
  // window (so one page never holds the producers back). By default it calls
  // deliver_event.
  virtual void deliver_shared_event(std::string_view event,
                                    const std::shared_ptr<const std::string>& payload) {
    deliver_event(event, *payload);
  }
  virtual NativeWebview& native() = 0;
  // Asks the window to close. The back end reports `window_closing` for it
  // from inside this call, and `window_closed` afterwards, never from inside
  // it.
  virtual void close() = 0;

  // The window's state now. The default: the back end cannot tell.
  [[nodiscard]] virtual Expected<WindowState, std::string> state() const;
  // Maximizes the window, or restores it when maximized. Takes effect from
  // the loop; the state shows it once the window system has done it.
  virtual Expected<void, std::string> toggle_maximize();
  // Opens the webview's developer tools, or closes them when open. The
  // caller has decided that they are allowed.
  virtual Expected<void, std::string> toggle_devtools();
  // Prints the page. `done` runs once, on the main thread, possibly before
  // this returns; the error names the reason (no printer, refused, failed).
  virtual void print(PrintDone done);
};

// An answer to a request for one of the application's own pages.
struct AssetResponse {
  int status = 200;
  std::string mime_type;
  std::string body;
  // Content-Security-Policy header, for pages only.
  std::optional<std::string> content_security_policy;
};

// What the framework offers a back end. Main thread only.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  // A window's close was asked for (by the user, or through
  // `BackendWindow::close`) and will be carried out: reported at once, before
  // `window_closed`, which comes from the loop later. Not for a close the
  // window refuses.
  virtual void window_closing(std::string_view label) = 0;
  // A window went away (closed by the user or through `BackendWindow::close`).
  // The framework then destroys its BackendWindow.
  virtual void window_closed(std::string_view label) = 0;
  // A call from a page. The back end fills in the labels and the origin it
  // determined itself from the page's URL, never from the message.
  virtual void ipc(IpcCall call) = 0;
  // Serves a path of the application's own scheme.
  virtual AssetResponse serve_asset(std::string_view url_path) = 0;
  // The scripts every page gets at document start, in order.
  [[nodiscard]] virtual std::vector<std::string> page_scripts() const = 0;
  // Frees `item` off the main thread, on the application's own releaser (a
  // call's arguments whose window, and its releaser, have gone). Never
  // waits. Any thread.
  virtual void release(std::shared_ptr<void> item) = 0;
};

class WindowBackend {
 public:
  virtual ~WindowBackend() = default;

  // Called once, on the main thread, before anything else.
  virtual void attach(BackendHost& host) = 0;

  // Queues a task for the main thread; thread-safe and never waits. Tasks run
  // in the order posted. False once the loop has been shut down for good.
  virtual bool post(UniqueFunction<void()> task) = 0;
  // Runs the main-thread loop on the calling thread until `quit`.
  virtual void run() = 0;
  // Makes `run` return once the task in progress has ended. Main thread.
  virtual void quit() = 0;
  // Runs the tasks queued so far on the calling thread, for drivers and tests
  // that have no loop running. Main thread.
  virtual void run_pending() = 0;

  // Creates a window and its webview. Main thread.
  virtual Expected<std::unique_ptr<BackendWindow>, std::string> create_window(
      const WindowSettings& settings) = 0;

  // The displays, the primary one first. Main thread. The default: none.
  [[nodiscard]] virtual std::vector<MonitorInfo> monitors() const;
  // The pointer's position on the screen. Main thread. The default: unknown.
  [[nodiscard]] virtual Expected<PhysicalPosition, std::string> cursor_position() const;

  // At the application's end, once its windows are gone: waits at most
  // `bound` in all for threads of the back end's own still at work for
  // closed windows (reading a call, freeing what calls sent) and gives how
  // many it left running, which end with the process. Main thread, once.
  // The default: none.
  [[nodiscard]] virtual std::size_t end_threads(std::chrono::milliseconds bound);
};

}  // namespace vk::framework
