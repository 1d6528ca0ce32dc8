#pragma once
// A gate of one permit that is only ever tried, never waited for: a caller that
// finds the permit taken fails at once instead of queueing.
#include <atomic>
#include <optional>
#include <utility>

#include "common/thread_annotations.hpp"

namespace vk {

class VK_CAPABILITY("permit") PermitGate {
 public:
  // Holds the permit until destroyed; movable, one owner.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    ~Hold() {
      if (gate_ != nullptr) gate_->give_back();
    }

   private:
    friend class PermitGate;
    explicit Hold(PermitGate& gate) : gate_(&gate) {}
    PermitGate* gate_;
  };

  PermitGate() = default;
  PermitGate(const PermitGate&) = delete;
  PermitGate& operator=(const PermitGate&) = delete;

  // The permit when it is free; otherwise nothing, at once. Thread-safe.
  [[nodiscard]] std::optional<Hold> try_acquire() {
    if (!try_take()) return std::nullopt;
    return Hold(*this);
  }

 private:
  bool try_take() VK_NO_THREAD_SAFETY_ANALYSIS {
    bool expected = false;
    return taken_.compare_exchange_strong(expected, true, std::memory_order_acquire);
  }
  void give_back() VK_NO_THREAD_SAFETY_ANALYSIS { taken_.store(false, std::memory_order_release); }

  std::atomic<bool> taken_{false};
};

}  // namespace vk
