#include "app/desktop/listing_budget.hpp"

#include <algorithm>
#include <utility>

namespace vk::app {

ListingBudget::ListingBudget(std::size_t bytes, std::chrono::milliseconds wait)
    : core_(std::make_shared<Core>(bytes)), wait_(wait) {}

std::optional<ListingBudget::Lease> ListingBudget::reserve(std::size_t bytes) {
  const std::size_t need = std::min(bytes, core_->total);
  if (need == 0) return Lease(core_, 0);
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  std::unique_lock<std::mutex> lock(core_->mutex);
  const std::uint64_t ticket = core_->next_ticket++;
  core_->waiting.push_back(ticket);
  const bool turn = core_->changed.wait_until(lock, deadline, [&] {
    return core_->waiting.front() == ticket && core_->used + need <= core_->total;
  });
  if (!turn) {
    // Those behind it in the line may go now.
    std::erase(core_->waiting, ticket);
    core_->changed.notify_all();
    return std::nullopt;
  }
  core_->waiting.pop_front();
  core_->used += need;
  // The next in line may fit as well.
  core_->changed.notify_all();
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
    release();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

ListingBudget::Lease::~Lease() { release(); }

void ListingBudget::Lease::grow_to(std::size_t bytes) {
  if (!core_ || bytes <= bytes_) return;
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->used += bytes - bytes_;
  bytes_ = bytes;
}

void ListingBudget::Lease::release() noexcept {
  if (!core_) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->used -= bytes_;
  }
  core_->changed.notify_all();
  core_.reset();
  bytes_ = 0;
}

}  // namespace vk::app
