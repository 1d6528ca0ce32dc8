#pragma once
// A BridgeHost over folders a test chose; either folder may be left out to
// stand for a path resolver that cannot give it. Tests may shorten the
// bridge's timings and set its wall clock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp::testing {

class FolderBridgeHost : public BridgeHost {
 public:
  FolderBridgeHost(std::optional<std::filesystem::path> resources,
                   std::optional<std::filesystem::path> app_data,
                   BridgeTimings timings = BridgeTimings{})
      : resources_(std::move(resources)), app_data_(std::move(app_data)), timings_(timings) {}

  [[nodiscard]] std::optional<std::filesystem::path> resource_folder() const override {
    return resources_;
  }
  [[nodiscard]] std::optional<std::filesystem::path> app_data_folder() const override {
    return app_data_;
  }
  [[nodiscard]] BridgeTimings timings() const override { return timings_; }
  [[nodiscard]] std::uint64_t unix_time_ms() const override {
    return clock_set_.load() ? now_ms_.load() : system_unix_time_ms();
  }

  // From now on the clock reads `now_ms` until set again. Thread-safe.
  void set_unix_time_ms(std::uint64_t now_ms) {
    now_ms_.store(now_ms);
    clock_set_.store(true);
  }

 private:
  std::optional<std::filesystem::path> resources_;
  std::optional<std::filesystem::path> app_data_;
  BridgeTimings timings_;
  std::atomic<bool> clock_set_{false};
  std::atomic<std::uint64_t> now_ms_{0};
};

}  // namespace vk::whatsapp::testing
