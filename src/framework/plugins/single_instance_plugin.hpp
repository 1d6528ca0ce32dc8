#pragma once
// "single-instance": one running instance per channel. The first start of the
// program becomes the primary; a later start hands its working folder and
// arguments to the primary during its own initialisation, before any window,
// setup hook or child process exists, and ends with status 0.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.hpp"
#include "platform/single_instance.hpp"

namespace vk::framework {

class SingleInstancePlugin final : public Plugin {
 public:
  // Runs on the primary's main thread for every later start.
  using LaterLaunch = std::function<void(const AppHandle& app, std::vector<std::string> arguments,
                                         std::string working_folder)>;
  // Ends the process once a later start has been handed over. The default
  // flushes standard output and error and exits with status 0 at once.
  using HandedOver = std::function<void()>;

  SingleInstancePlugin(platform::SingleInstanceConfig config, platform::LaunchRequest this_launch,
                       LaterLaunch on_later_launch, HandedOver handed_over = {});
  ~SingleInstancePlugin() override;

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }
  // Claims the channel. Handed over: calls `handed_over` (which does not
  // return by default). Primary: keeps the claim until `cleanup`. Alone (no
  // runtime folder, or a primary that cannot be reached): starts normally
  // without a listener. Never fails the build.
  Expected<void, std::string> initialize(const AppHandle& app,
                                         const nlohmann::json& settings) override;
  // Gives the channel up, so a start after this one becomes the primary.
  void cleanup(const AppHandle& app) override;

 private:
  platform::SingleInstanceConfig config_;
  platform::LaunchRequest this_launch_;
  LaterLaunch on_later_launch_;
  HandedOver handed_over_;
  std::unique_ptr<platform::SingleInstance> primary_;
};

}  // namespace vk::framework
