/*
 * Plays the part of a window system with bookkeeping alone. Window operations change a few fields
 * and leave a record, which is stored, handed to the observer, or both; scripts and events are
 * recorded, not run. Closing a window and firing a permission request go through a task queue that
 * `run` or `run_pending` drains on the main thread. The mutex guards the queue, the quit flag and
 * the stored records, while windows, monitors and focus are left to the main thread without a
 * lock.
 */
#include "framework/headless/headless_backend.hpp"

#include <cmath>
#include <utility>

namespace vk::framework {

std::string_view permission_kind_name(PermissionKind kind) {
  switch (kind) {
    case PermissionKind::Microphone:
      return "microphone";
    case PermissionKind::Camera:
      return "camera";
    case PermissionKind::Geolocation:
      return "geolocation";
    case PermissionKind::Notifications:
      return "notifications";
    case PermissionKind::ClipboardRead:
      return "clipboard-read";
    case PermissionKind::Other:
      break;
  }
  return "other";
}

namespace {

std::string_view state_name(PermissionState state) {
  switch (state) {
    case PermissionState::Allow:
      return "allow";
    case PermissionState::Deny:
      return "deny";
    case PermissionState::Default:
      break;
  }
  return "default";
}

}  // namespace

namespace {

// lround takes halves away from zero: 101 at scale 1.5 is 151.5 and gives 152, and -101 gives
// -152.
std::int32_t physical(double logical, double scale) {
  return static_cast<std::int32_t>(std::lround(logical * scale));
}

// Zero and negative lengths become 0 before the cast, since a negative value would wrap to a huge
// unsigned one.
std::uint32_t physical_length(double logical, double scale) {
  return logical <= 0 ? 0 : static_cast<std::uint32_t>(std::lround(logical * scale));
}

// The right and bottom edges are outside: a monitor at 0 that is 1920 wide holds x 1919 but not
// 1920, so a point on the border of two adjoining monitors belongs to one. The differences are
// taken in 64 bits so that distant coordinates cannot overflow.
bool contains(const MonitorInfo& monitor, PhysicalPosition point) {
  const std::int64_t x = point.x - static_cast<std::int64_t>(monitor.position.x);
  const std::int64_t y = point.y - static_cast<std::int64_t>(monitor.position.y);
  return x >= 0 && y >= 0 && x < monitor.size.width && y < monitor.size.height;
}

}  // namespace

// A window that is also its own native webview. It keeps a reference to the back end and uses it
// in its destructor, so the back end must outlive it.
class HeadlessBackend::Window final : public BackendWindow, public NativeWebview {
 public:
  Window(HeadlessBackend& backend, const WindowSettings& settings)
      : backend_(backend),
        label_(settings.label),
        settings_(settings),
        visible_(settings.visible),
        maximized_(settings.maximized) {
    // The map does not own the window; this entry is how request_permission finds it, and the
    // destructor takes it out.
    backend_.windows_[label_] = this;
    if (settings.focus && settings.focusable && settings.visible) backend_.focus(label_);
  }
  ~Window() override {
    backend_.windows_.erase(label_);
    if (backend_.focused_ == label_) backend_.focused_.clear();
  }

  bool unminimize() override { return note(RecordKind::Unminimize); }
  bool show() override {
    visible_ = true;
    return note(RecordKind::Show);
  }
  // A window that cannot take the focus still records the call and returns true; only the focused
  // label stays as it was.
  bool set_focus() override {
    if (settings_.focusable) backend_.focus(label_);
    return note(RecordKind::Focus);
  }
  bool eval(std::string_view script) override {
    backend_.record(Record{RecordKind::Eval, label_, std::string(script), {}});
    return true;
  }
  void deliver_event(std::string_view event, std::string_view payload) override {
    backend_.record(Record{RecordKind::Event, label_, std::string(event), std::string(payload)});
  }
  NativeWebview& native() override { return *this; }
  // The host hears window_closing at once, within this call, but window_closed only when the loop
  // reaches the posted task.
  void close() override {
    if (backend_.host_ != nullptr) backend_.host_->window_closing(label_);
    // Closed from the loop, never from inside the call.
    HeadlessBackend* backend = &backend_;
    // Captures the back end and a copy of the label, not `this`, because the window may be
    // destroyed before the task runs.
    backend_.post([backend, label = label_] {
      backend->record(Record{RecordKind::Closed, label, {}, {}});
      if (backend->host_ != nullptr) backend->host_->window_closed(label);
    });
  }

  bool add_permission_handler(PermissionHandler handler) override {
    handlers_.push_back(std::move(handler));
    return true;
  }

  // Computes the state afresh on each call. Fullscreen wins over maximized, then come an explicit
  // position, centring and the work area's corner. Sizes and positions from the settings are
  // scaled by the first monitor's factor, even if the window ends up on another one.
  [[nodiscard]] Expected<WindowState, std::string> state() const override {
    const std::vector<MonitorInfo>& monitors = backend_.monitors_;
    const MonitorInfo primary = monitors.empty() ? MonitorInfo{} : monitors.front();
    const double scale = primary.scale_factor;
    WindowState state;
    state.title = settings_.title;
    state.theme = settings_.theme.value_or(Theme::Light);
    state.scale_factor = scale;
    const PhysicalSize size{physical_length(settings_.width, scale),
                            physical_length(settings_.height, scale)};
    if (settings_.fullscreen) {
      state.inner_position = primary.position;
      state.inner_size = primary.size;
    } else if (maximized_) {
      state.inner_position = primary.work_position;
      state.inner_size = primary.work_size;
    } else if (settings_.x && settings_.y) {
      // Needs both coordinates: with only one set, the window is centred or put in the corner as
      // if neither were.
      state.inner_position = {physical(*settings_.x, scale), physical(*settings_.y, scale)};
      state.inner_size = size;
    } else if (settings_.center) {
      // An 800x600 window on the default monitor's 1920x1040 work area lands at (1920 - 800) / 2 =
      // 560 and (1040 - 600) / 2 = 220. The sizes are made signed first, so a window 2000 wide
      // gets x = -40 instead of wrapping.
      state.inner_position = {
          primary.work_position.x + (static_cast<std::int32_t>(primary.work_size.width) -
                                     static_cast<std::int32_t>(size.width)) /
                                        2,
          primary.work_position.y + (static_cast<std::int32_t>(primary.work_size.height) -
                                     static_cast<std::int32_t>(size.height)) /
                                        2};
      state.inner_size = size;
    } else {
      state.inner_position = primary.work_position;
      state.inner_size = size;
    }
    state.outer_position = state.inner_position;
    state.outer_size = state.inner_size;
    state.webview_size = state.inner_size;
    state.fullscreen = settings_.fullscreen;
    state.maximized = maximized_;
    state.focused = backend_.focused_ == label_;
    state.decorated = settings_.decorations;
    state.resizable = settings_.resizable;
    state.maximizable = settings_.maximizable;
    state.minimizable = settings_.minimizable;
    state.closable = settings_.closable;
    state.visible = visible_;
    state.always_on_top = settings_.always_on_top;
    state.devtools = settings_.devtools;
    // The window's middle picks its monitor: 800x600 at (560, 220) gives (960, 520). The first
    // monitor in the list that holds the point is taken.
    const PhysicalPosition middle{
        state.inner_position.x + static_cast<std::int32_t>(state.inner_size.width / 2),
        state.inner_position.y + static_cast<std::int32_t>(state.inner_size.height / 2)};
    for (const MonitorInfo& monitor : monitors) {
      if (contains(monitor, middle)) {
        state.monitor = monitor;
        break;
      }
    }
    // A middle outside every monitor counts as on the first; with no monitors the field stays
    // unset.
    if (!state.monitor && !monitors.empty()) state.monitor = primary;
    return state;
  }

  Expected<void, std::string> toggle_maximize() override {
    // The settings keep the normal size and position, so toggling twice brings back the earlier
    // geometry.
    maximized_ = !maximized_;
    note(RecordKind::ToggleMaximize);
    return {};
  }

  // The flag only chooses the text of the record; `state` reports the devtools setting, not
  // whether they are open.
  Expected<void, std::string> toggle_devtools() override {
    devtools_open_ = !devtools_open_;
    backend_.record(
        Record{RecordKind::ToggleDevtools, label_, devtools_open_ ? "open" : "closed", {}});
    return {};
  }

  // `done` runs inside this call, before it returns, and gets an error each time.
  void print(PrintDone done) override {
    note(RecordKind::Print);
    done(unexpected(std::string("no printer is available on the headless back end")));
  }

  PermissionState decide(PermissionKind kind, const std::string& uri) {
    PermissionRequest request(kind, uri);
    for (auto& handler : handlers_) handler(request);
    std::string outcome(state_name(request.state()));
    outcome.append(" ").append(uri);
    backend_.record(Record{RecordKind::Permission, label_, std::string(permission_kind_name(kind)),
                           std::move(outcome)});
    return request.state();
  }

 private:
  bool note(RecordKind kind) {
    backend_.record(Record{kind, label_, {}, {}});
    return true;
  }

  HeadlessBackend& backend_;
  std::string label_;
  WindowSettings settings_;
  bool visible_;
  bool maximized_;
  bool devtools_open_ = false;
  std::vector<PermissionHandler> handlers_;
};

// The default work area is 40 pixels shorter than the monitor, so a maximized window and a
// fullscreen one report different sizes.
HeadlessBackend::HeadlessBackend(Observer observer, Keeping keeping)
    : observer_(std::move(observer)),
      keeping_(keeping),
      monitors_{MonitorInfo{"headless-1", {0, 0}, {1920, 1080}, {0, 0}, {1920, 1040}, 1.0}} {}

HeadlessBackend::~HeadlessBackend() = default;

// The host is not owned. Until this call `host_` is null, which is why the closing code tests it.
void HeadlessBackend::attach(BackendHost& host) { host_ = &host; }

// May be called from any thread. A task posted after quit is still queued and still answered with
// true, but neither loop will run it.
bool HeadlessBackend::post(UniqueFunction<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(task));
  }
  queued_.notify_one();
  return true;
}

void HeadlessBackend::run() {
  for (;;) {
    UniqueFunction<void()> task;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // The loop has no deadline of its own: it ends when the application
      // asks it to (quit), which the exit sequence always does.
      queued_.wait(lock, [this] { return quit_ || !queue_.empty(); });
      // Tested before the queue is touched, so tasks still waiting when quit is set are left
      // unrun.
      if (quit_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs with the mutex released: a task may itself post, quit or record, and each of those
    // locks the same non-recursive mutex.
    task();
  }
}

void HeadlessBackend::quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
}

// Unlike `run`, returns as soon as the queue is empty. Tasks posted by the tasks it runs are
// drained too, so one that keeps reposting itself would keep it here.
void HeadlessBackend::run_pending() {
  for (;;) {
    UniqueFunction<void()> task;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_.empty() || quit_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

Expected<std::unique_ptr<BackendWindow>, std::string> HeadlessBackend::create_window(
    const WindowSettings& settings) {
  auto window = std::make_unique<Window>(*this, settings);
  // Made after the constructor, so an observer told of the window finds it already registered and,
  // if its settings ask for it, focused.
  record(Record{RecordKind::Created, settings.label, settings.url, {}});
  return std::unique_ptr<BackendWindow>(std::move(window));
}

std::vector<HeadlessBackend::Record> HeadlessBackend::records() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return records_;
}

std::vector<HeadlessBackend::Record> HeadlessBackend::records(std::string_view label) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Record> matching;
  for (const Record& record : records_) {
    if (record.label == label) matching.push_back(record);
  }
  return matching;
}

// The future is ready only once the loop has run the task, so waiting for it on the main thread
// would block the very loop that has to answer.
std::future<PermissionState> HeadlessBackend::request_permission(std::string label,
                                                                 PermissionKind kind,
                                                                 std::string uri) {
  auto promise = std::make_shared<std::promise<PermissionState>>();
  auto future = promise->get_future();
  post([this, promise, label = std::move(label), kind, uri = std::move(uri)] {
    // Looked up when the task runs, not when it is posted: a window closed and destroyed in
    // between gives Default.
    auto found = windows_.find(label);
    promise->set_value(found == windows_.end() ? PermissionState::Default
                                               : found->second->decide(kind, uri));
  });
  return future;
}

void HeadlessBackend::set_monitors(std::vector<MonitorInfo> monitors) {
  monitors_ = std::move(monitors);
}

void HeadlessBackend::set_cursor_position(PhysicalPosition position) { cursor_ = position; }

std::vector<MonitorInfo> HeadlessBackend::monitors() const { return monitors_; }

Expected<PhysicalPosition, std::string> HeadlessBackend::cursor_position() const { return cursor_; }

void HeadlessBackend::focus(std::string_view label) { focused_ = std::string(label); }

// The lock covers only the storing. The observer is called without it, so it may read `records` or
// post a task without deadlock, and it is called whether or not records are kept.
void HeadlessBackend::record(const Record& record) {
  if (keeping_ == Keeping::All) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  if (observer_) observer_(record);
}

}  // namespace vk::framework
