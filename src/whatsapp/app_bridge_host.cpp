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

}  // namespace vk::whatsapp
