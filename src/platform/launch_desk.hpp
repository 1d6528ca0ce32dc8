#pragma once
// Where a primary's listener and the thread that takes later starts meet:
// each request that arrived whole gets a one-shot answer, decided once, either
// "taken" (by that thread, through PendingLaunch::take) or "refused" (by the
// exit, the request's deadline, its sender hanging up, or its PendingLaunch
// going away). Both back ends' listeners use it. Internal to vk_platform.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/mutex.hpp"
#include "common/unique_function.hpp"
#include "platform/single_instance.hpp"

namespace vk::platform::detail {

enum class LaunchVerdict : std::uint8_t { Waiting, Taken, Refused };

// One request and its answer, shared by the listener's LaunchAnswer and the
// hearer's PendingLaunch.
struct LaunchTicket {
  LaunchTicket(std::shared_ptr<LaunchDesk> desk, LaunchRequest request)
      : desk(std::move(desk)), request(std::move(request)) {}

  const std::shared_ptr<LaunchDesk> desk;
  const LaunchRequest request;
  // Changed only under the desk's lock, from Waiting, once; read anywhere.
  std::atomic<LaunchVerdict> verdict{LaunchVerdict::Waiting};
};

// The listener's end of a request it handed over: what to tell the sender.
// Move-only. Destroying it refuses the request if it still waits, so the
// listener holds it exactly as long as the request holds a slot.
class LaunchAnswer {
 public:
  explicit LaunchAnswer(std::shared_ptr<LaunchTicket> ticket) noexcept;
  LaunchAnswer(LaunchAnswer&&) noexcept = default;
  LaunchAnswer& operator=(LaunchAnswer&&) noexcept;
  LaunchAnswer(const LaunchAnswer&) = delete;
  LaunchAnswer& operator=(const LaunchAnswer&) = delete;
  ~LaunchAnswer();

  // Taken or Refused once decided, Waiting until then. Does not block.
  [[nodiscard]] LaunchVerdict verdict() const noexcept;
  // Refuses the request if it still waits (its deadline passed, its sender
  // hung up, the listener stops) and returns the verdict: Taken when the
  // hearer took it first, so the sender is still owed its answer.
  LaunchVerdict settle() noexcept;

 private:
  std::shared_ptr<LaunchTicket> ticket_;
};

// One primary's desk. Shared (std::shared_ptr) by the primary and every
// ticket, so a PendingLaunch may outlive the primary.
class LaunchDesk : public std::enable_shared_from_this<LaunchDesk> {
 public:
  // `hear` gets each request handed over, on the listener thread; empty: no
  // one takes requests, and each is refused at once. `wake_listener` is
  // called whenever a request is decided other than by the listener's own
  // settle, and once requests are refused; it is called under the desk's
  // lock, so it must only signal the listener (no lock, no wait).
  LaunchDesk(SingleInstance::Callback hear, UniqueFunction<void()> wake_listener);

  // Listener thread: hands `request` to the hearer as a PendingLaunch. Its
  // answer, which the listener keeps while the request holds its slot; none
  // when requests are refused.
  [[nodiscard]] std::optional<LaunchAnswer> hand_over(LaunchRequest request);

  // Refuses every request not yet taken, and every later one, and wakes the
  // listener; returns at once. Idempotent; any thread.
  void refuse_all() noexcept;
  [[nodiscard]] bool refusing() const noexcept { return refusing_.load(); }

  // Listener thread, once it has stopped: refuses as refuse_all, never
  // wakes the listener again (its signal may go), and lets the callback go.
  void close() noexcept;

 private:
  friend class LaunchAnswer;
  friend class platform::PendingLaunch;

  // Decides `ticket` as `verdict` if it still waits and taking is allowed
  // (Taken only while requests are not refused); wakes the listener when
  // `wake` and the verdict changed. The verdict the ticket has then.
  LaunchVerdict decide(LaunchTicket& ticket, LaunchVerdict verdict, bool wake) noexcept;

  // Listener thread only.
  SingleInstance::Callback hear_;
  Mutex mutex_;
  UniqueFunction<void()> wake_listener_ VK_GUARDED_BY(mutex_);
  // Set only under mutex_, so that a take either comes before the refusal
  // or sees it; read anywhere.
  std::atomic<bool> refusing_{false};
};

}  // namespace vk::platform::detail
