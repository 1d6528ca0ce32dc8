#pragma once
// A gate of one permit that is only ever tried, never waited for: a caller that
// finds the permit taken fails at once instead of queueing. It may carry a
// rank (lock_rank.hpp): trying it checks the order like taking a lock.
#include <atomic>
#include <optional>
#include <utility>

#include "common/lock_rank.hpp"
#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("permit") PermitGate {
 public:
  // Holds the permit until destroyed; movable, one owner, and it may end on
  // another thread than the one that took it.
  class Hold {
    struct Key {};

   public:
    // Made only by the gate (in place, so that no move hands it off).
    Hold(Key /*key*/, PermitGate& gate, RankToken rank) : gate_(&gate), rank_(std::move(rank)) {}
    // Hands the hold off (into a blocking job, say): the record ends with the
    // thread that took it.
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) { other.rank_.end(); }
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->give_back();
    }

   private:
    friend class PermitGate;
    PermitGate* gate_;
    // Ends after the permit is given back, or when the hold is handed off.
    [[no_unique_address]] RankToken rank_;
  };

  PermitGate() = default;
  explicit PermitGate(const LockRank& rank) : rank_(&rank) {}
  PermitGate(const PermitGate&) = delete;
  PermitGate& operator=(const PermitGate&) = delete;

  // The permit when it is free; otherwise nothing, at once. Thread-safe.
  [[nodiscard]] std::optional<Hold> try_acquire() {
    RankToken rank = RankToken::take(rank_, this);
    if (!try_take()) return std::nullopt;
    return std::optional<Hold>(std::in_place, Hold::Key{}, *this, std::move(rank));
  }

 private:
  bool try_take() VK_NO_THREAD_SAFETY_ANALYSIS {
    bool expected = false;
    return taken_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  void give_back() VK_NO_THREAD_SAFETY_ANALYSIS { taken_.store(false, std::memory_order_release); }

  const LockRank* rank_ = nullptr;
  std::atomic<bool> taken_{false};
};

}  // namespace vk
