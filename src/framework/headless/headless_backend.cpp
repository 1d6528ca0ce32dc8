#include "framework/headless/headless_backend.hpp"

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

class HeadlessBackend::Window final : public BackendWindow, public NativeWebview {
 public:
  Window(HeadlessBackend& backend, std::string label)
      : backend_(backend), label_(std::move(label)) {
    backend_.windows_[label_] = this;
  }
  ~Window() override { backend_.windows_.erase(label_); }

  bool unminimize() override { return note(RecordKind::Unminimize); }
  bool show() override { return note(RecordKind::Show); }
  bool set_focus() override { return note(RecordKind::Focus); }
  bool eval(std::string_view script) override {
    backend_.record(Record{RecordKind::Eval, label_, std::string(script), {}});
    return true;
  }
  void deliver_event(std::string_view event, std::string_view payload) override {
    backend_.record(Record{RecordKind::Event, label_, std::string(event), std::string(payload)});
  }
  NativeWebview& native() override { return *this; }
  void close() override {
    // Reported from the loop, never from inside the call.
    HeadlessBackend* backend = &backend_;
    backend_.post([backend, label = label_] {
      backend->record(Record{RecordKind::Closed, label, {}, {}});
      if (backend->host_ != nullptr) backend->host_->window_closed(label);
    });
  }

  bool add_permission_handler(PermissionHandler handler) override {
    handlers_.push_back(std::move(handler));
    return true;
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
  std::vector<PermissionHandler> handlers_;
};

HeadlessBackend::HeadlessBackend(Observer observer, Keeping keeping)
    : observer_(std::move(observer)), keeping_(keeping) {}

HeadlessBackend::~HeadlessBackend() = default;

void HeadlessBackend::attach(BackendHost& host) { host_ = &host; }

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
      if (quit_) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();
  }
}

void HeadlessBackend::quit() {
  std::lock_guard<std::mutex> lock(mutex_);
  quit_ = true;
}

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
  auto window = std::make_unique<Window>(*this, settings.label);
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

std::future<PermissionState> HeadlessBackend::request_permission(std::string label,
                                                                 PermissionKind kind,
                                                                 std::string uri) {
  auto promise = std::make_shared<std::promise<PermissionState>>();
  auto future = promise->get_future();
  post([this, promise, label = std::move(label), kind, uri = std::move(uri)] {
    auto found = windows_.find(label);
    promise->set_value(found == windows_.end() ? PermissionState::Default
                                               : found->second->decide(kind, uri));
  });
  return future;
}

void HeadlessBackend::record(Record record) {
  if (keeping_ == Keeping::All) {
    std::lock_guard<std::mutex> lock(mutex_);
    records_.push_back(record);
  }
  if (observer_) observer_(record);
}

}  // namespace vk::framework
