#include "framework/plugins/single_instance_plugin.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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
                                           GaveUp gave_up, ClaimAtCleanup at_cleanup)
    : config_(std::move(config)),
      this_launch_(std::move(this_launch)),
      on_later_launch_(std::move(on_later_launch)),
      handed_over_(handed_over ? std::move(handed_over) : HandedOver(&exit_after_handover)),
      gave_up_(gave_up ? std::move(gave_up) : GaveUp(&exit_after_giving_up)),
      at_cleanup_(at_cleanup) {}

SingleInstancePlugin::~SingleInstancePlugin() = default;

void SingleInstancePlugin::keep_for_main_thread(const AppHandle& app,
                                                const std::shared_ptr<Waiting>& waiting,
                                                const LaterLaunch& on_later_launch,
                                                platform::PendingLaunch launch) {
  // Those refused meanwhile (their deadline passed) leave with the lock
  // released, so the list never holds more than the listener's slots.
  std::vector<platform::PendingLaunch> refused;
  bool queue_hearing = false;
  {
    MutexLock lock(waiting->mutex);
    auto& launches = waiting->launches;
    const auto still = std::stable_partition(launches.begin(), launches.end(),
                                             [](const auto& one) { return one.waiting(); });
    std::move(still, launches.end(), std::back_inserter(refused));
    launches.erase(still, launches.end());
    launches.push_back(std::move(launch));
    queue_hearing = !std::exchange(waiting->hearing_queued, true);
  }
  if (!queue_hearing) return;
  const bool queued = app.run_on_main_thread(
      [app, waiting, on_later_launch] { hear_waiting(app, *waiting, on_later_launch); });
  // No main loop any more: nobody will hear them.
  if (!queued) drop_waiting(*waiting);
}

void SingleInstancePlugin::hear_waiting(const AppHandle& app, Waiting& waiting,
                                        const LaterLaunch& on_later_launch) {
  std::vector<platform::PendingLaunch> launches;
  {
    MutexLock lock(waiting.mutex);
    launches.swap(waiting.launches);
    waiting.hearing_queued = false;
  }
  for (auto& launch : launches) {
    // Refused meanwhile (the exit was asked for, or its deadline passed): its
    // sender tries again.
    if (!launch.waiting()) continue;
    if (on_later_launch) {
      on_later_launch(app, launch.request().arguments, launch.request().working_folder);
    }
    // Refused if the exit was asked for while it ran: the sender then waits
    // for the claim rather than ending with this program.
    (void)launch.take();
  }
}

void SingleInstancePlugin::drop_waiting(Waiting& waiting) {
  std::vector<platform::PendingLaunch> launches;
  MutexLock lock(waiting.mutex);
  launches.swap(waiting.launches);
  waiting.hearing_queued = false;
}

Expected<void, std::string> SingleInstancePlugin::initialize(const AppHandle& app,
                                                             const nlohmann::json&) {
  // The listener thread only hands the start over: the primary's main thread
  // runs the callback and then answers the start, and nothing here waits for
  // it.
  auto claim = platform::claim_single_instance(
      config_, this_launch_,
      [app, waiting = waiting_,
       on_later_launch = on_later_launch_](platform::PendingLaunch launch) {
        keep_for_main_thread(app, waiting, on_later_launch, std::move(launch));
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

void SingleInstancePlugin::on_event(const AppHandle&, const RunEvent& event) {
  if (event.kind != RunEventKind::ExitRequested && event.kind != RunEventKind::Exit) return;
  if (!primary_) return;
  // A start taken from here on would be lost with this process; refused, it
  // waits for the claim and becomes the next primary.
  primary_->close_channel();
  drop_waiting(*waiting_);
}

void SingleInstancePlugin::cleanup(const AppHandle&) {
  refuse_at_exit_.reset();
  // The commands still running and the store's close come after this: a
  // start that took the claim now would run beside them on the same store.
  if (primary_ && at_cleanup_ == ClaimAtCleanup::KeptUntilProcessEnd) {
    primary_->keep_claim_until_process_end();
  }
  primary_.reset();
  drop_waiting(*waiting_);
}

}  // namespace vk::framework
