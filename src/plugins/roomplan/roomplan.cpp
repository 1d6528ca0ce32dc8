/*
 * Answers the two room-scan commands with fixed JSON texts. The plugin matches the command name
 * and hands the invocation to an asynchronous task, whose function looks up the registered
 * RoomPlan state and then resolves the responder. Setup must therefore have registered that state
 * before a command is answered.
 */
#include "plugins/roomplan/roomplan.hpp"

#include <utility>

#include "framework/command_table.hpp"
#include "framework/params.hpp"

namespace vk::roomplan {
namespace {

void answer_availability(framework::Invocation invocation) {
  // The state is only borrowed; its absence is a broken invariant.
  [[maybe_unused]] const RoomPlan& state = invocation.app().state<RoomPlan>();
  std::move(invocation.responder()).resolve(std::string(kAvailabilityAnswer));
}

void answer_start(framework::Invocation invocation) {
  auto property_type = framework::required_arg<std::string>(invocation, "propertyType");
  // The value goes unused, but a call whose argument cannot be read is rejected here, before the
  // state is looked up, and never gets the fixed answer.
  if (!property_type) {
    framework::reject_parameter_error(invocation, property_type.error());
    return;
  }
  [[maybe_unused]] const RoomPlan& state = invocation.app().state<RoomPlan>();
  std::move(invocation.responder()).resolve(std::string(kStartAnswer));
}

class RoomPlanPlugin final : public framework::Plugin {
 public:
  [[nodiscard]] std::string_view name() const override { return kPluginName; }

  Expected<void, std::string> initialize(const framework::AppHandle& app,
                                         const nlohmann::json&) override {
    // A RoomPlan registered before stays; the new one is dropped.
    app.manage(std::make_unique<RoomPlan>(app));
    return {};
  }

  // `command` refers into the invocation, so it must not be read after the move; an unmatched name
  // returns false with the invocation still intact.
  bool handle(framework::Invocation& invocation) override {
    const std::string& command = invocation.command();
    if (command == kIsRoomScanAvailable) {
      framework::dispatch_async(std::move(invocation), answer_availability);
      return true;
    }
    if (command == kStartRoomScan) {
      framework::dispatch_async(std::move(invocation), answer_start);
      return true;
    }
    return false;
  }
};

}  // namespace

std::string RoomPlanError::text() const {
  // unsupported() stores an empty message, so its text comes from here.
  if (kind_ == Kind::Unsupported) return "room scan is not supported on this platform/device";
  return message_;
}

std::unique_ptr<framework::Plugin> make_roomplan_plugin() {
  return std::make_unique<RoomPlanPlugin>();
}

}  // namespace vk::roomplan
