#pragma once
// The bridge's host in the application: the framework's path resolver, the
// system clock and the bridge's own timings.
#include <filesystem>
#include <optional>

#include "framework/app_handle.hpp"
#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp {

// Safe to use from any thread, also after the application has ended.
class AppBridgeHost final : public BridgeHost {
 public:
  explicit AppBridgeHost(framework::AppHandle app) : app_(std::move(app)) {}

  [[nodiscard]] std::optional<std::filesystem::path> resource_folder() const override;
  [[nodiscard]] std::optional<std::filesystem::path> app_data_folder() const override;

 private:
  framework::AppHandle app_;
};

}  // namespace vk::whatsapp
