#pragma once
// "single-instance": one running instance per channel. The first start of the
// program becomes the primary; a later start hands its working folder and
// arguments to the primary during its own initialisation, before any window,
// setup hook or child process exists, and ends with status 0 once the
// primary's main thread has run `on_later_launch` for it. A primary whose
// exit has been asked for takes no later start from that moment on (the
// application's exit token, requested on the asking thread, makes it refuse
// requests before the main thread reaches the exit), and refuses those still
// waiting for its main thread: such a start waits for the claim and becomes
// the next primary. The claim is held until this process ends, so that next
// primary starts only once this program, and all it still does on its way
// out, has gone.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.hpp"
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
  // Ends the process when a primary holds the claim but took no request
  // within the claim timeout; given the message to report. The default
  // writes it and a line feed to standard error and exits with status 1.
  using GaveUp = std::function<void(std::string_view message)>;

  // What becomes of the claim at the clean-up, once the channel is closed.
  enum class ClaimAtCleanup : std::uint8_t {
    // Held until this process ends.
    KeptUntilProcessEnd,
    // Let go, for several applications in one process (tests): the next
    // start may then become the primary while this process still runs.
    LetGo,
  };

  inline static constexpr std::string_view kGaveUpMessage =
      "another instance is running but did not take this start's request";

  SingleInstancePlugin(platform::SingleInstanceConfig config, platform::LaunchRequest this_launch,
                       LaterLaunch on_later_launch, HandedOver handed_over = {},
                       GaveUp gave_up = {},
                       ClaimAtCleanup at_cleanup = ClaimAtCleanup::KeptUntilProcessEnd);
  ~SingleInstancePlugin() override;

  [[nodiscard]] std::string_view name() const override { return "single-instance"; }
  // Claims the channel. Handed over: calls `handed_over` (which does not
  // return by default). Primary: refuses requests once the application's
  // exit token is requested, and keeps the claim past `cleanup`. Alone (no
  // runtime folder, or an unusable channel): starts normally without a
  // listener. Unanswered: calls `gave_up` (which does not return by default;
  // should it return, the build fails with the message).
  Expected<void, std::string> initialize(const AppHandle& app,
                                         const nlohmann::json& settings) override;
  // At the first exit event (before the application's callback): the
  // primary closes its channel, keeping the claim; the starts still waiting
  // for the main thread were refused when the exit was asked for.
  void on_event(const AppHandle& app, const RunEvent& event) override;
  // The primary's channel is closed and its claim kept until the process
  // ends (or let go, as `at_cleanup` says).
  void cleanup(const AppHandle& app) override;

 private:
  // Later starts handed over and not yet heard on the main thread: no more
  // than the listener's slots (each holds one until it is taken or refused),
  // and one hearing queued on the main thread for all of them.
  struct Waiting {
    Mutex mutex;
    std::vector<platform::PendingLaunch> launches VK_GUARDED_BY(mutex);
    bool hearing_queued VK_GUARDED_BY(mutex) = false;
  };
  // Listener thread: keeps `launch` for the main thread.
  static void keep_for_main_thread(const AppHandle& app, const std::shared_ptr<Waiting>& waiting,
                                   const LaterLaunch& on_later_launch,
                                   platform::PendingLaunch launch);
  // Main thread: runs `on_later_launch` for each start still waiting, then
  // takes it.
  static void hear_waiting(const AppHandle& app, Waiting& waiting,
                           const LaterLaunch& on_later_launch);
  // Refuses (by dropping them) the starts not yet heard.
  static void drop_waiting(Waiting& waiting);

  platform::SingleInstanceConfig config_;
  platform::LaunchRequest this_launch_;
  LaterLaunch on_later_launch_;
  HandedOver handed_over_;
  GaveUp gave_up_;
  ClaimAtCleanup at_cleanup_;
  // Refuses the primary's requests on the thread that asks for the exit.
  struct RefuseRequests {
    platform::SingleInstance* primary;
    void operator()() const noexcept { primary->refuse_requests(); }
  };

  std::shared_ptr<Waiting> waiting_ = std::make_shared<Waiting>();
  std::unique_ptr<platform::SingleInstance> primary_;
  // After primary_, so that it goes first.
  std::optional<std::stop_callback<RefuseRequests>> refuse_at_exit_;
};

}  // namespace vk::framework
