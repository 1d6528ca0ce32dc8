#pragma once
// The room-scan plugin "roomplan": on the desktop it scans nothing. Its two
// commands answer that room scanning is unavailable and that the user should
// draw or import the plan instead. The access table grants neither command to
// any window, so the framework refuses every page's call before the plugin
// sees it; what follows is what the plugin does when a call reaches it.
//
//   is_room_scan_available  no arguments
//     -> {"available":false,"platform":"desktop"}
//   start_room_scan         {propertyType: text}, read and not used
//     -> {"status":"unsupported","message":"Room scanning is only available on
//        a LiDAR-equipped iPhone/iPad. Draw or import your plan instead."}
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app.hpp"
#include "framework/app_handle.hpp"
#include "json/value.hpp"

namespace vk::roomplan {

inline constexpr std::string_view kPluginName = "roomplan";
inline constexpr std::string_view kIsRoomScanAvailable = "is_room_scan_available";
inline constexpr std::string_view kStartRoomScan = "start_room_scan";
inline constexpr std::string_view kAvailabilityAnswer =
    R"({"available":false,"platform":"desktop"})";
inline constexpr std::string_view kStartAnswer =
    R"({"status":"unsupported","message":"Room scanning is only available on a LiDAR-equipped )"
    R"(iPhone/iPad. Draw or import your plan instead."})";

// The plugin's application-wide state: registered once by the plugin's setup,
// never changed. It holds the application without keeping it alive (the
// application owns its states).
class RoomPlan {
 public:
  explicit RoomPlan(const framework::AppHandle& app) : app_(app) {}
  [[nodiscard]] std::optional<framework::AppHandle> app() const { return app_.upgrade(); }

 private:
  framework::WeakAppHandle app_;
};

// The plugin's error. No command produces one; only a failing setup could.
class RoomPlanError {
 public:
  enum class Kind { Unsupported, Native, Json, Framework };

  [[nodiscard]] static RoomPlanError unsupported() { return RoomPlanError(Kind::Unsupported, {}); }
  [[nodiscard]] static RoomPlanError native(std::string message) {
    return RoomPlanError(Kind::Native, std::move(message));
  }
  // The wrapping kinds show the wrapped error's own text.
  [[nodiscard]] static RoomPlanError json(const json::JsonError& error) {
    return RoomPlanError(Kind::Json, error.message);
  }
  [[nodiscard]] static RoomPlanError framework(std::string message) {
    return RoomPlanError(Kind::Framework, std::move(message));
  }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  // "room scan is not supported on this platform/device" for Unsupported;
  // the message itself otherwise.
  [[nodiscard]] std::string text() const;

 private:
  RoomPlanError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

// The plugin, for the application builder; registered last of the plugins.
// Its setup registers RoomPlan (a RoomPlan registered before stays); its
// handler takes exactly the two command names, byte for byte, moves the call
// into a task on the shared runtime and answers from there; any other name is
// left untouched and unanswered. Main thread, as every plugin method.
[[nodiscard]] std::unique_ptr<framework::Plugin> make_roomplan_plugin();

}  // namespace vk::roomplan
