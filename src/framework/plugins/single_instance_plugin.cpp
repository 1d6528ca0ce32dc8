#include "framework/plugins/single_instance_plugin.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace vk::framework {
namespace {

// Nothing of the application exists yet but the runtime's idle threads, so
// there is nothing to tear down beyond the buffered output.
[[noreturn]] void exit_after_handover() {
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(platform::SingleInstanceConfig config,
                                           platform::LaunchRequest this_launch,
                                           LaterLaunch on_later_launch, HandedOver handed_over)
    : config_(std::move(config)),
      this_launch_(std::move(this_launch)),
      on_later_launch_(std::move(on_later_launch)),
      handed_over_(handed_over ? std::move(handed_over) : HandedOver(&exit_after_handover)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

Expected<void, std::string> SingleInstancePlugin::initialize(const AppHandle& app,
                                                             const nlohmann::json&) {
  // The listener thread only queues the work: the primary's main thread runs
  // the callback, and nothing here waits for it.
  auto claim = platform::claim_single_instance(
      config_, this_launch_,
      [app, on_later_launch = on_later_launch_](platform::LaunchRequest request) {
        app.run_on_main_thread([app, on_later_launch, request = std::move(request)]() mutable {
          if (on_later_launch) {
            on_later_launch(app, std::move(request.arguments), std::move(request.working_folder));
          }
        });
      });
  switch (claim.role) {
    case platform::InstanceRole::HandedOver:
      handed_over_();
      break;
    case platform::InstanceRole::Primary:
      primary_ = std::move(claim.primary);
      break;
    case platform::InstanceRole::Alone:
      break;
    case platform::InstanceRole::Unanswered:
      // Running beside the instance that holds the claim would put two
      // programs on one data folder.
      return unexpected(
          std::string("another instance is running but did not take this start's request"));
  }
  return {};
}

void SingleInstancePlugin::cleanup(const AppHandle&) { primary_.reset(); }

}  // namespace vk::framework
