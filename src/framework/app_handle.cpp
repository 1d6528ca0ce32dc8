/*
 * Turns calls made on any thread into work for the application's main thread. A window handle
 * holds a label and the shared core: its operations post a task that looks the window up when it
 * runs, so a handle can outlive its window. The application handle passes events, listeners and
 * IPC calls to the same core, and posts window creation and the exit sequence as tasks. The
 * boolean results tell whether work was queued, not whether it took effect. Folder lookups stand
 * apart: they run on the calling thread, trying an override before the platform.
 */
#include "framework/app_handle.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "common/fatal.hpp"
#include "framework/core.hpp"
#include "platform/file_system.hpp"
#include "platform/known_folders.hpp"

namespace vk::framework {

// --- PathResolver ---

namespace {

// Turns an empty override into an error, so a driver can simulate a missing folder: an empty path
// with "documents" gives "the documents folder is unavailable". Whether a non-empty path exists is
// not checked here.
Expected<std::filesystem::path, std::string> overridden(const std::filesystem::path& path,
                                                        std::string_view what) {
  if (path.empty()) return unexpected("the " + std::string(what) + " folder is unavailable");
  return path;
}

}  // namespace

Expected<std::filesystem::path, std::string> PathResolver::app_data_dir() const {
  // An override is the final folder: the identifier is appended only to the platform's roaming
  // folder below.
  if (overrides_.app_data_dir) return overridden(*overrides_.app_data_dir, "application-data");
  auto roaming = platform::roaming_app_data_folder();
  if (!roaming) return unexpected(std::move(roaming.error()));
  return *roaming / identifier_;
}

Expected<std::filesystem::path, std::string> PathResolver::document_dir() const {
  if (overrides_.document_dir) return overridden(*overrides_.document_dir, "documents");
  return platform::documents_folder();
}

Expected<std::filesystem::path, std::string> PathResolver::resource_dir() const {
  if (overrides_.resource_dir) return overridden(*overrides_.resource_dir, "resource");
  auto executable = platform::executable_path();
  // This error carries a code rather than a sentence, so its message is wrapped in one to match
  // the other lookups.
  if (!executable)
    return unexpected("the executable's path is unknown: " + executable.error().message());
  return executable->parent_path();
}

// --- WebviewWindow ---

namespace {

// Queues `op` for the window of that label; the window may be gone by then.
template <class Op>
bool queue_window_op(const std::shared_ptr<detail::AppCore>& core, const std::string& label,
                     Op op) {
  // The task captures a plain pointer, so queued work does not prolong the core's life; the core
  // must still exist when the task runs.
  detail::AppCore* raw = core.get();
  return core->post([raw, label, op = std::move(op)]() mutable {
    // The label is resolved only now, on the main thread. If the window has closed since, `op` is
    // dropped although the caller was told true; if another window has taken the label, that one
    // receives it.
    if (BackendWindow* window = raw->window(label)) op(*window);
  });
}

}  // namespace

bool WebviewWindow::unminimize() const {
  return queue_window_op(core_, label_, [](BackendWindow& w) { w.unminimize(); });
}
bool WebviewWindow::show() const {
  return queue_window_op(core_, label_, [](BackendWindow& w) { w.show(); });
}
bool WebviewWindow::set_focus() const {
  return queue_window_op(core_, label_, [](BackendWindow& w) { w.set_focus(); });
}
bool WebviewWindow::close() const {
  return queue_window_op(core_, label_, [](BackendWindow& w) { w.close(); });
}
bool WebviewWindow::eval(std::string script) const {
  return queue_window_op(core_, label_,
                         [script = std::move(script)](BackendWindow& w) { w.eval(script); });
}
bool WebviewWindow::set_load_script(std::string script) const {
  return queue_window_op(
      core_, label_, [script = std::move(script)](BackendWindow& w) { w.set_load_script(script); });
}
bool WebviewWindow::with_native(UniqueFunction<void(NativeWebview&)> fn) const {
  // `fn` is moved into the task, which is `mutable` so that it can call it. If the window is gone,
  // `fn` is destroyed without being called.
  return queue_window_op(core_, label_,
                         [fn = std::move(fn)](BackendWindow& w) mutable { fn(w.native()); });
}

// --- AppHandle ---

StateRegistry& AppHandle::states() const { return *core_->states; }

Runtime& AppHandle::runtime() const {
  // A handle shares ownership of the core, which can outlast its runtime; a late call must stop
  // here rather than dereference null.
  check_invariant(core_->runtime != nullptr, "the runtime was used after the application ended");
  return *core_->runtime;
}

const PathResolver& AppHandle::paths() const { return core_->paths; }

std::optional<WebviewWindow> AppHandle::get_webview_window(std::string_view label) const {
  // The check holds only for this moment: the window may close before the returned handle is used,
  // which its operations tolerate.
  if (!core_->has_window(label)) return std::nullopt;
  return WebviewWindow(core_, std::string(label));
}

bool AppHandle::emit(std::string_view event, std::string payload) const {
  // An empty label addresses every window; `emit_to` fills it in to pick one.
  return core_->emit_event(MainLanes::Event{std::nullopt, std::string(event), std::move(payload)});
}

bool AppHandle::emit_to(std::string_view label, std::string_view event, std::string payload,
                        EventWake wake) const {
  return core_->emit_event(
      MainLanes::Event{std::string(label), std::string(event), std::move(payload)}, wake);
}

void AppHandle::wake_for_events() const { core_->wake_for_events(); }

std::stop_token AppHandle::exit_token() const { return core_->exit_token(); }

bool AppHandle::wait_for_event_room(std::chrono::milliseconds bound) const {
  return core_->wait_for_event_room(bound);
}

std::vector<std::string> AppHandle::window_labels() const { return core_->window_labels(); }

void AppHandle::ipc(IpcCall call) const { core_->post_ipc(std::move(call)); }

std::uint64_t AppHandle::listen(std::string event, EventListener listener) const {
  return core_->add_listener(std::move(event), std::move(listener));
}

void AppHandle::unlisten(std::uint64_t id) const { core_->remove_listener(id); }

bool AppHandle::create_window(const WindowSettings& settings, WindowCreated created) const {
  detail::AppCore* core = core_.get();
  // `settings` is copied into the task because the caller's reference may be gone before the main
  // thread gets here.
  return core_->post([core, settings, created = std::move(created)]() mutable {
    auto made = core->create_window(settings);
    if (created) created(std::move(made));
  });
}

bool AppHandle::exit(int code, std::string reason) const {
  detail::AppCore* core = core_.get();
  // Asked before posting, so that waiting work hears of the exit even while the main thread is
  // busy, and before the queued sequence can start. Stop callbacks therefore run inside this call.
  core->ask_exit();
  return core_->post([core, code, reason = std::move(reason)]() mutable {
    core->request_exit(code, false, std::move(reason));
  });
}

bool AppHandle::restart(std::string reason) const {
  detail::AppCore* core = core_.get();
  core->ask_exit();
  return core_->post([core, reason = std::move(reason)]() mutable {
    // Differs from `exit` only in the fixed code 0 and the restart flag, which is true here.
    core->request_exit(0, true, std::move(reason));
  });
}

bool AppHandle::run_on_main_thread(UniqueFunction<void()> task) const {
  return core_->post(std::move(task));
}

bool AppHandle::is_main_thread() const { return core_->is_main_thread(); }

}  // namespace vk::framework
