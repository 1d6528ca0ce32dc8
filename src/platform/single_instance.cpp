// The claim loop of single instance, the same on every platform; the claim
// and the channel themselves are the back end's (single_instance_site.hpp).
#include "platform/single_instance.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/single_instance_site.hpp"

namespace vk::platform {

SingleInstance::SingleInstance(std::unique_ptr<detail::InstancePrimary> primary)
    : primary_(std::move(primary)) {}

SingleInstance::~SingleInstance() = default;

void SingleInstance::refuse_requests() noexcept { primary_->refuse_requests(); }

void SingleInstance::close_channel() { primary_->close_channel(); }

void SingleInstance::keep_claim_until_process_end() { primary_->keep_claim_until_process_end(); }

InstanceClaim claim_single_instance(const SingleInstanceConfig& config,
                                    const LaunchRequest& this_launch,
                                    SingleInstance::Callback on_later_launch) {
  using Clock = std::chrono::steady_clock;
  using Attempt = detail::InstanceSite::Attempt;
  InstanceClaim alone;
  if (!detail::valid_instance_identifier(config.identifier)) return alone;
  auto site = detail::open_instance_site(config);
  if (!site) return alone;
  // While another process holds the claim, a primary runs or is starting:
  // this start hands over to it, trying again until it takes the request or
  // lets the claim go (then this one is the primary), and never runs beside
  // it. A primary that answers nothing is given up on at the claim timeout.
  const auto give_up = Clock::now() + config.claim_timeout;
  auto pause = std::chrono::milliseconds(10);
  for (;;) {
    const Attempt attempt = site->try_take_claim();
    if (attempt == Attempt::Failed) return alone;
    if (attempt == Attempt::Taken) {
      auto primary = site->start_primary(config.handover_timeout, std::move(on_later_launch));
      if (!primary) return alone;
      return InstanceClaim{InstanceRole::Primary,
                           std::unique_ptr<SingleInstance>(new SingleInstance(std::move(primary)))};
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    if (left.count() <= 0) return InstanceClaim{InstanceRole::Unanswered, nullptr};
    if (site->hand_over(this_launch, std::min(config.handover_timeout, left))) {
      return InstanceClaim{InstanceRole::HandedOver, nullptr};
    }
    std::this_thread::sleep_for(std::min(pause, std::max(left, std::chrono::milliseconds(1))));
    pause = std::min(pause * 2, std::chrono::milliseconds(200));
  }
}

namespace detail {

std::optional<std::string> instance_channel_name(const SingleInstanceConfig& config) {
  if (!valid_instance_identifier(config.identifier)) return std::nullopt;
  const auto site = open_instance_site(config);
  if (!site) return std::nullopt;
  return site->channel_name();
}

}  // namespace detail

}  // namespace vk::platform
