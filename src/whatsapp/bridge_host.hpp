#pragma once
// The bridge's one door to the application framework and the operating
// system. The application implements it over its framework handle; tests
// implement it over temporary folders (and, where they need to, fault
// injection). The bridge reaches nothing of the framework except through it.
#include <filesystem>
#include <optional>

namespace vk::whatsapp {

// Implementations must be callable from any thread at any time and must not
// wait for the main thread.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;

  // The folder of installed resources beside the executable, as the
  // framework's path resolver gives it; none when it cannot give it.
  [[nodiscard]] virtual std::optional<std::filesystem::path> resource_folder() const = 0;

  // The application-data folder (the user's roaming application data joined
  // with the application identifier), as the resolver gives it; it need not
  // exist yet. None when it cannot be resolved.
  [[nodiscard]] virtual std::optional<std::filesystem::path> app_data_folder() const = 0;
};

}  // namespace vk::whatsapp
