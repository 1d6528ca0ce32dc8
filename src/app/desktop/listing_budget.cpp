#include "app/desktop/listing_budget.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vk::app {

ListingBudget::ListingBudget(std::size_t bytes, std::chrono::milliseconds wait)
    : core_(std::make_shared<Core>(bytes, wait)) {}

bool ListingBudget::Core::take(std::size_t bytes, const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> lock(mutex);
  const std::uint64_t ticket = next_ticket++;
  waiting.push_back(ticket);
  // Ends early once stop is requested (the predicate is then false).
  const bool turn = changed.wait_until(
      lock, stop, deadline, [&] { return waiting.front() == ticket && used + bytes <= total; });
  if (!turn) {
    // Those behind it in the line may go now.
    std::erase(waiting, ticket);
    changed.notify_all();
    return false;
  }
  waiting.pop_front();
  used += bytes;
  // The next in line may fit as well.
  changed.notify_all();
  return true;
}

std::optional<ListingBudget::Lease> ListingBudget::reserve(std::size_t bytes,
                                                           const std::stop_token& stop) {
  const std::size_t need = std::min(bytes, core_->total);
  if (need == 0) return Lease(core_, 0);
  if (!core_->take(need, stop)) return std::nullopt;
  return Lease(core_, need);
}

std::size_t ListingBudget::held() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->used;
}

std::size_t ListingBudget::waiting() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->waiting.size();
}

ListingBudget::Lease::Lease(Lease&& other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)) {}

ListingBudget::Lease& ListingBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ListingBudget::Lease::~Lease() { give_back(); }

bool ListingBudget::Lease::grow_to(std::size_t bytes, const std::stop_token& stop) {
  if (!core_) return false;
  const std::size_t need = std::min(bytes, core_->total);
  if (need <= bytes_) return true;
  // Given back first: a listing that waits for more while holding what it
  // has could wait for another that does the same.
  give_back();
  if (!core_->take(need, stop)) return false;
  bytes_ = need;
  return true;
}

void ListingBudget::Lease::give_back() noexcept {
  if (!core_ || bytes_ == 0) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->used -= bytes_;
  }
  core_->changed.notify_all();
  bytes_ = 0;
}

WindowListingBudgets::WindowListingBudgets(std::size_t bytes, std::chrono::milliseconds wait)
    : bytes_(bytes), wait_(wait) {}

std::shared_ptr<ListingBudget> WindowListingBudgets::of(std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the map holds such a budget and no lease its core: nobody can
  // reserve in it any more.
  for (auto at = budgets_.begin(); at != budgets_.end();) {
    const bool idle = at->second.use_count() == 1 && at->second->core_.use_count() == 1;
    at = idle && at->first != label ? budgets_.erase(at) : std::next(at);
  }
  auto found = budgets_.find(label);
  if (found == budgets_.end()) {
    found =
        budgets_.emplace(std::string(label), std::make_shared<ListingBudget>(bytes_, wait_)).first;
  }
  return found->second;
}

std::size_t WindowListingBudgets::held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t total = 0;
  for (const auto& [label, budget] : budgets_) total += budget->held();
  return total;
}

}  // namespace vk::app
