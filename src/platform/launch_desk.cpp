#include "platform/launch_desk.hpp"

#include <utility>

namespace vk::platform {

namespace detail {

LaunchAnswer::LaunchAnswer(std::shared_ptr<LaunchTicket> ticket) noexcept
    : ticket_(std::move(ticket)) {}

LaunchAnswer& LaunchAnswer::operator=(LaunchAnswer&& other) noexcept {
  if (this != &other) {
    settle();
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

LaunchAnswer::~LaunchAnswer() { settle(); }

LaunchVerdict LaunchAnswer::verdict() const noexcept {
  return ticket_ ? ticket_->verdict.load() : LaunchVerdict::Refused;
}

LaunchVerdict LaunchAnswer::settle() noexcept {
  if (!ticket_) return LaunchVerdict::Refused;
  return ticket_->desk->decide(*ticket_, LaunchVerdict::Refused, false);
}

LaunchDesk::LaunchDesk(SingleInstance::Callback hear, UniqueFunction<void()> wake_listener)
    : hear_(std::move(hear)), wake_listener_(std::move(wake_listener)) {}

std::optional<LaunchAnswer> LaunchDesk::hand_over(LaunchRequest request) {
  // Only spares the hearer a request refused already: a refusal from here on
  // is seen by take() under the lock.
  if (refusing_.load()) return std::nullopt;
  auto ticket = std::make_shared<LaunchTicket>(shared_from_this(), std::move(request));
  if (hear_) {
    hear_(PendingLaunch(ticket));
  } else {
    decide(*ticket, LaunchVerdict::Refused, false);
  }
  return LaunchAnswer(std::move(ticket));
}

void LaunchDesk::refuse_all() noexcept {
  MutexLock lock(mutex_);
  if (refusing_.exchange(true)) return;
  if (wake_listener_) wake_listener_();
}

void LaunchDesk::close() noexcept {
  {
    MutexLock lock(mutex_);
    refusing_.store(true);
    wake_listener_ = {};
  }
  // The hearer may keep PendingLaunches, which keep the desk: without its
  // callback, the desk keeps nothing of the hearer's.
  hear_ = {};
}

LaunchVerdict LaunchDesk::decide(LaunchTicket& ticket, LaunchVerdict verdict, bool wake) noexcept {
  MutexLock lock(mutex_);
  const LaunchVerdict now = ticket.verdict.load();
  if (now != LaunchVerdict::Waiting) return now;
  // Once refusing, a request still waiting is refused, whatever is asked.
  const LaunchVerdict decided = refusing_.load() ? LaunchVerdict::Refused : verdict;
  ticket.verdict.store(decided);
  if (wake && wake_listener_) wake_listener_();
  return decided;
}

}  // namespace detail

PendingLaunch::PendingLaunch(std::shared_ptr<detail::LaunchTicket> ticket) noexcept
    : ticket_(std::move(ticket)) {}

PendingLaunch::PendingLaunch(PendingLaunch&&) noexcept = default;

PendingLaunch& PendingLaunch::operator=(PendingLaunch&& other) noexcept {
  if (this != &other) {
    if (waiting()) ticket_->desk->decide(*ticket_, detail::LaunchVerdict::Refused, true);
    ticket_ = std::move(other.ticket_);
  }
  return *this;
}

PendingLaunch::~PendingLaunch() {
  // A sender nobody will take is refused at once rather than at its deadline.
  if (waiting()) ticket_->desk->decide(*ticket_, detail::LaunchVerdict::Refused, true);
}

const LaunchRequest& PendingLaunch::request() const noexcept { return ticket_->request; }

bool PendingLaunch::waiting() const noexcept {
  return ticket_ && ticket_->verdict.load() == detail::LaunchVerdict::Waiting &&
         !ticket_->desk->refusing();
}

bool PendingLaunch::take() noexcept {
  if (!ticket_) return false;
  return ticket_->desk->decide(*ticket_, detail::LaunchVerdict::Taken, true) ==
         detail::LaunchVerdict::Taken;
}

}  // namespace vk::platform
