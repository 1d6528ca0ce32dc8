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

// A plain failure, not a fault: the user's start was refused, nothing broke.
[[noreturn]] void exit_after_giving_up(std::string_view message) {
  std::fflush(nullptr);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace

SingleInstancePlugin::SingleInstancePlugin(platform::SingleInstanceConfig config,
                                           platform::LaunchRequest this_launch,
                                           LaterLaunch on_later_launch, HandedOver handed_over,
                                           GaveUp gave_up)
    : config_(std::move(config)),
      this_launch_(std::move(this_launch)),
      on_later_launch_(std::move(on_later_launch)),
      handed_over_(handed_over ? std::move(handed_over) : HandedOver(&exit_after_handover)),
      gave_up_(gave_up ? std::move(gave_up) : GaveUp(&exit_after_giving_up)) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

void SingleInstancePlugin::hear_answered(const AppHandle& app, Answered& answered,
                                         const LaterLaunch& on_later_launch) {
  std::vector<platform::LaunchRequest> requests;
  {
    MutexLock lock(answered.mutex);
    requests.swap(answered.requests);
  }
  if (!on_later_launch) return;
  for (auto& request : requests) {
    on_later_launch(app, std::move(request.arguments), std::move(request.working_folder));
  }
}

Expected<void, std::string> SingleInstancePlugin::initialize(const AppHandle& app,
                                                             const nlohmann::json&) {
  // The listener thread only queues the work: the primary's main thread runs
  // the callback, and nothing here waits for it. The queue is the plugin's
  // own, so that the exit can hear what the main loop no longer runs.
  auto claim = platform::claim_single_instance(
      config_, this_launch_,
      [app, answered = answered_,
       on_later_launch = on_later_launch_](platform::LaunchRequest request) {
        {
          MutexLock lock(answered->mutex);
          answered->requests.push_back(std::move(request));
        }
        app.run_on_main_thread(
            [app, answered, on_later_launch] { hear_answered(app, *answered, on_later_launch); });
      });
  switch (claim.role) {
    case platform::InstanceRole::HandedOver:
      handed_over_();
      break;
    case platform::InstanceRole::Primary:
      primary_ = std::move(claim.primary);
      // A start taken once the exit is asked for would be lost with this
      // process, however long the main thread takes to reach the exit.
      refuse_at_exit_.emplace(app.exit_token(), RefuseRequests{primary_.get()});
      break;
    case platform::InstanceRole::Alone:
      break;
    case platform::InstanceRole::Unanswered:
      // Running beside the instance that holds the claim would put two
      // programs on one data folder.
      gave_up_(kGaveUpMessage);
      return unexpected(std::string(kGaveUpMessage));
  }
  return {};
}

void SingleInstancePlugin::on_event(const AppHandle& app, const RunEvent& event) {
  if (event.kind != RunEventKind::ExitRequested && event.kind != RunEventKind::Exit) return;
  if (!primary_) return;
  // A start taken from here on would be lost with this process; refused, it
  // waits for the claim and becomes the next primary.
  primary_->close_channel();
  hear_answered(app, *answered_, on_later_launch_);
}

void SingleInstancePlugin::cleanup(const AppHandle&) {
  refuse_at_exit_.reset();
  primary_.reset();
}

}  // namespace vk::framework
