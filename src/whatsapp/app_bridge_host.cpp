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

namespace {

EmitOutcome emit_with(const framework::AppHandle& app, std::string_view label,
                      std::string_view event, std::string payload, framework::EventWake wake) {
  // The window may close between the lookup and the delivery; the framework
  // then drops the event, as it would for a window closed a moment later.
  if (!app.get_webview_window(label)) return EmitOutcome::NoWindow;
  return app.emit_to(label, event, std::move(payload), wake) ? EmitOutcome::Queued
                                                             : EmitOutcome::Failed;
}

}  // namespace

EmitOutcome AppBridgeHost::emit_to_window(std::string_view label, std::string_view event,
                                          std::string payload) const {
  return emit_with(app_, label, event, std::move(payload), framework::EventWake::Now);
}

EmitOutcome AppBridgeHost::emit_to_window_later(std::string_view label, std::string_view event,
                                                std::string payload) const {
  return emit_with(app_, label, event, std::move(payload), framework::EventWake::Later);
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
