#include "whatsapp/app_bridge_host.hpp"

namespace vk::whatsapp {

std::optional<std::filesystem::path> AppBridgeHost::resource_folder() const {
  auto folder = app_.paths().resource_dir();
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

std::optional<std::filesystem::path> AppBridgeHost::app_data_folder() const {
  auto folder = app_.paths().app_data_dir();
  if (!folder) return std::nullopt;
  return std::move(*folder);
}

EmitOutcome AppBridgeHost::emit_to_window(std::string_view label, std::string_view event,
                                          std::string payload, EmitWake wake) const {
  // The window may close between the lookup and the delivery; the framework
  // then drops the event, as it would for a window closed a moment later.
  if (!app_.get_webview_window(label)) return EmitOutcome::NoWindow;
  const auto when =
      wake == EmitWake::Later ? framework::EventWake::Later : framework::EventWake::Now;
  return app_.emit_to(label, event, std::move(payload), when) ? EmitOutcome::Queued
                                                              : EmitOutcome::Failed;
}

void AppBridgeHost::wake_for_emissions() const { app_.wake_for_events(); }

bool AppBridgeHost::wait_for_delivery_room(std::chrono::milliseconds bound) const {
  return app_.wait_for_event_room(bound);
}

BridgeTimings AppBridgeHost::timings() const {
  const auto* setting = app_.try_state<BridgeTimingsSetting>();
  return setting ? setting->timings : BridgeTimings{};
}

}  // namespace vk::whatsapp
