#pragma once
// The memory that document listings in flight may hold at once, for one
// window: each window has a budget of its own (WindowListingBudgets). A
// listing holds one document at a time (documents.hpp), so before its first
// piece it reserves the size of the largest document it will read, and gives
// it back when it ends or its page goes; a document that has grown since is
// read only once the listing holds its new size. A listing that does not fit
// waits its turn, first come first served, for at most kWait, or until the
// program exits; then it is refused. So however many listings a window's
// page starts, the documents they hold stay within its budget: a small
// multiple of the largest document.
//
// Thread-safe. `reserve` and `Lease::grow_to` block (never call them on the
// main thread).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace vk::app {

inline constexpr std::string_view kTooManyListings =
    "too many document listings are in progress; try again";
inline constexpr std::string_view kListingsStopped = "the application is exiting";

class ListingBudget {
  struct Core;

 public:
  // Two documents of the largest size a document may have.
  static constexpr std::size_t kDefaultBytes = std::size_t{128} << 20;
  static constexpr std::chrono::seconds kWait{60};

  // `wait`: how long a reservation waits its turn at most.
  explicit ListingBudget(std::size_t bytes = kDefaultBytes, std::chrono::milliseconds wait = kWait);

  // A share of the budget, given back when destroyed. Move-only.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }
    // Holds `bytes` (at most the whole budget) from now on, when that is
    // more than it holds: it gives back what it holds and reserves the new
    // size as `reserve` does, behind the reservations asked for before.
    // False when that is refused (the wait ran out, or `stop` was
    // requested): the lease then holds nothing.
    [[nodiscard]] bool grow_to(std::size_t bytes, const std::stop_token& stop = {});

   private:
    friend class ListingBudget;
    Lease(std::shared_ptr<Core> core, std::size_t bytes) : core_(std::move(core)), bytes_(bytes) {}
    void give_back() noexcept;

    std::shared_ptr<Core> core_;
    std::size_t bytes_ = 0;
  };

  // A lease of `bytes` (at most the whole budget) once that much is free and
  // every reservation asked for before has been made; none when the wait
  // runs out first, or once `stop` is requested (an exit is never held by a
  // listing waiting its turn). Nothing is waited for 0 bytes.
  [[nodiscard]] std::optional<Lease> reserve(std::size_t bytes, const std::stop_token& stop = {});

  // What the leases hold now, and how many reservations wait.
  [[nodiscard]] std::size_t held() const;
  [[nodiscard]] std::size_t waiting() const;

 private:
  friend class WindowListingBudgets;

  struct Core {
    Core(std::size_t total_in, std::chrono::milliseconds wait_in)
        : total(total_in), wait(wait_in) {}
    // Waits in line for `bytes` (at most the total) and holds them; false
    // when the wait runs out or `stop` is requested.
    bool take(std::size_t bytes, const std::stop_token& stop);

    std::mutex mutex;
    std::condition_variable_any changed;
    const std::size_t total;
    const std::chrono::milliseconds wait;
    std::size_t used = 0;
    std::deque<std::uint64_t> waiting;
    std::uint64_t next_ticket = 0;
  };

  std::shared_ptr<Core> core_;
};

// A budget of its own for each window's listings, so a window whose page
// takes nothing (a dialog left open) holds only its own share and never
// delays another window's listings. Thread-safe.
class WindowListingBudgets {
 public:
  // Each window's budget: `bytes`, and the wait of its reservations.
  explicit WindowListingBudgets(std::size_t bytes = ListingBudget::kDefaultBytes,
                                std::chrono::milliseconds wait = ListingBudget::kWait);

  // The budget of the window `label` (the calls of no window share ""),
  // made when first asked for. One that no lease holds and nobody has in
  // hand is forgotten when any is next asked for, so closed windows leave
  // nothing behind. Keep it in hand while reserving.
  [[nodiscard]] std::shared_ptr<ListingBudget> of(std::string_view label);
  // What the leases of every window hold now.
  [[nodiscard]] std::size_t held() const;

 private:
  const std::size_t bytes_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ListingBudget>, std::less<>> budgets_;
};

}  // namespace vk::app
