#pragma once
// A window back end without a screen: windows exist as records. It keeps, per
// window label, what reached each window (scripts evaluated, events delivered,
// window operations, permission decisions) and lets a driver or test fire a
// permission request as a page would. The main-thread loop is a plain queue.
// A window's state comes from its settings and the operations it received,
// on monitors a test may set (one 1920x1080 monitor at scale 1 by default).
// Headless windows have no frame: outer equals inner.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/backend.hpp"

namespace vk::framework {

class HeadlessBackend final : public WindowBackend {
 public:
  enum class RecordKind {
    Created,
    Eval,
    Event,
    Unminimize,
    Show,
    Focus,
    Closed,
    Permission,
    ToggleMaximize,
    ToggleDevtools,
    Print
  };

  struct Record {
    RecordKind kind;
    std::string label;
    // Eval: the script. Event: the event name. Permission: the kind
    // ("camera", ...). Created: the page URL.
    std::string name;
    // Event: the payload. Permission: "allow", "deny" or "default", a space,
    // then the URI.
    std::string payload;
  };

  // Runs on the main thread for every record, as it is made.
  using Observer = std::function<void(const Record&)>;

  // Whether the back end keeps what it records for `records`. A driver that
  // hands every record on through its observer keeps none, so a long run
  // holds no more than the records in hand.
  enum class Keeping { All, None };

  explicit HeadlessBackend(Observer observer = {}, Keeping keeping = Keeping::All);
  ~HeadlessBackend() override;

  // Everything recorded so far (for one label, or all), in order; nothing
  // with Keeping::None. Thread-safe.
  [[nodiscard]] std::vector<Record> records() const;
  [[nodiscard]] std::vector<Record> records(std::string_view label) const;

  // Fires a permission request from the page of that window, as the page
  // would, on the main thread; the future gets the state the handlers left
  // (Default also when no such window exists).
  std::future<PermissionState> request_permission(std::string label, PermissionKind kind,
                                                  std::string uri);

  // The monitors windows are placed on, the primary first; a window not on
  // any counts as on the first. Main thread (or before the application runs).
  void set_monitors(std::vector<MonitorInfo> monitors);
  // The pointer position `cursor_position` answers. Main thread.
  void set_cursor_position(PhysicalPosition position);

  // WindowBackend.
  void attach(BackendHost& host) override;
  bool post(UniqueFunction<void()> task) override;
  void run() override;
  void quit() override;
  void run_pending() override;
  Expected<std::unique_ptr<BackendWindow>, std::string> create_window(
      const WindowSettings& settings) override;
  [[nodiscard]] std::vector<MonitorInfo> monitors() const override;
  [[nodiscard]] Expected<PhysicalPosition, std::string> cursor_position() const override;

 private:
  class Window;
  friend class Window;

  void record(const Record& record);
  // The window that has the focus now (main thread).
  void focus(std::string_view label);

  Observer observer_;
  const Keeping keeping_;
  BackendHost* host_ = nullptr;

  mutable std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<UniqueFunction<void()>> queue_;
  bool quit_ = false;
  std::vector<Record> records_;

  // Main thread only.
  std::map<std::string, Window*, std::less<>> windows_;
  std::vector<MonitorInfo> monitors_;
  PhysicalPosition cursor_;
  std::string focused_;
};

[[nodiscard]] std::string_view permission_kind_name(PermissionKind kind);

}  // namespace vk::framework
