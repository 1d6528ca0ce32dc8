#pragma once
// The platform's half of single instance: where one identifier's claim and
// channel live. The shared claim loop (single_instance.cpp) drives it; each
// back end (posix/, windows/) implements it. Internal to vk_platform.
#include <chrono>
#include <memory>
#include <string>

#include "platform/single_instance.hpp"

namespace vk::platform::detail {

// A running primary: its listener and its hold on the claim. Destroying it
// closes the channel and then lets the claim go, unless it was kept.
class InstancePrimary {
 public:
  InstancePrimary() = default;
  virtual ~InstancePrimary() = default;
  InstancePrimary(const InstancePrimary&) = delete;
  InstancePrimary& operator=(const InstancePrimary&) = delete;

  // As SingleInstance::refuse_requests: the listener answers no request
  // from now on and closes the channel at its next step, keeping the claim.
  // Returns at once; idempotent; any thread.
  virtual void refuse_requests() noexcept = 0;
  // As SingleInstance::close_channel: refuse_requests, then waits for the
  // listener to stop (the requests taken before are answered first).
  // Idempotent.
  virtual void close_channel() = 0;
  // As SingleInstance::keep_claim_until_process_end: close_channel, then
  // the claim is held until the process ends, this object's end
  // notwithstanding. Idempotent.
  virtual void keep_claim_until_process_end() = 0;
};

class InstanceSite {
 public:
  enum class Attempt : std::uint8_t {
    Taken,  // the claim is this process's now
    Held,   // another process holds it
    Failed,
  };

  InstanceSite() = default;
  virtual ~InstanceSite() = default;
  InstanceSite(const InstanceSite&) = delete;
  InstanceSite& operator=(const InstanceSite&) = delete;

  // Takes the claim without waiting. A claim taken is held until the site
  // is destroyed or handed to start_primary.
  [[nodiscard]] virtual Attempt try_take_claim() = 0;
  // Sends `request` to the primary that holds the claim; true once it said
  // it took it. Waits at most about `timeout` for the request to go out and
  // as long again for the answer.
  [[nodiscard]] virtual bool hand_over(const LaunchRequest& request,
                                       std::chrono::milliseconds timeout) = 0;
  // Where later starts reach the primary: the socket's path, the pipe's
  // name (UTF-8).
  [[nodiscard]] virtual std::string channel_name() const = 0;
  // After Taken: opens the channel and starts the listener, which gives each
  // request at most `timeout` from its connection to arrive whole and be
  // taken, and hands it over through a detail::LaunchDesk made with
  // `callback`. Null when the channel cannot be opened (the claim is let go
  // with the site).
  [[nodiscard]] virtual std::unique_ptr<InstancePrimary> start_primary(
      std::chrono::milliseconds timeout, SingleInstance::Callback callback) = 0;
};

// The site of `config` (whose identifier is valid), or null when this
// platform offers none usable: the start then goes on alone.
[[nodiscard]] std::unique_ptr<InstanceSite> open_instance_site(const SingleInstanceConfig& config);

}  // namespace vk::platform::detail
