#pragma once
// The bridge's host in the application: the framework's path resolver and
// event emission, the system clock and the bridge's own timings.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp {

// The bridge's timings when a driver of the application sets them (vk-invoke
// lengthens the HELLO wait, since a loaded test machine can take longer than
// the real one to start the connector); without it, the defaults.
struct BridgeTimingsSetting {
  BridgeTimings timings;
};

// Safe to use from any thread, also after the application has ended.
class AppBridgeHost final : public BridgeHost {
 public:
  explicit AppBridgeHost(framework::AppHandle app) : app_(std::move(app)) {}

  [[nodiscard]] std::optional<std::filesystem::path> resource_folder() const override;
  [[nodiscard]] std::optional<std::filesystem::path> app_data_folder() const override;
  [[nodiscard]] EmitOutcome emit_to_window(std::string_view label, std::string_view event,
                                           std::string payload, EmitWake wake) const override;
  void wake_for_emissions() const override;
  // The framework's event lane: room while it holds fewer events and bytes
  // than its limits.
  [[nodiscard]] bool wait_for_delivery_room(std::chrono::milliseconds bound) const override;
  [[nodiscard]] BridgeTimings timings() const override;

 private:
  framework::AppHandle app_;
};

}  // namespace vk::whatsapp
