#pragma once
// A BridgeHost over folders a test chose; either folder may be left out to
// stand for a path resolver that cannot give it.
#include <filesystem>
#include <optional>
#include <utility>

#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp::testing {

class FolderBridgeHost : public BridgeHost {
 public:
  FolderBridgeHost(std::optional<std::filesystem::path> resources,
                   std::optional<std::filesystem::path> app_data)
      : resources_(std::move(resources)), app_data_(std::move(app_data)) {}

  [[nodiscard]] std::optional<std::filesystem::path> resource_folder() const override {
    return resources_;
  }
  [[nodiscard]] std::optional<std::filesystem::path> app_data_folder() const override {
    return app_data_;
  }

 private:
  std::optional<std::filesystem::path> resources_;
  std::optional<std::filesystem::path> app_data_;
};

}  // namespace vk::whatsapp::testing
