/*
 * Enforces the lock order with a per-thread bit mask that sits beside the real mutexes. Taking a
 * lock checks the mask, blocks on the mutex and then sets the rank's bit; releasing clears the bit
 * before the mutex is let go. The entry checks and the condition wait read the same mask, so they
 * are only right while every lock and unlock goes through these wrappers. A broken rule ends in
 * `fatal` with a message naming the locks or the operation.
 */
#include "whatsapp/bridge_locks.hpp"

#include <string>

#include "common/fatal.hpp"

namespace vk::whatsapp {
namespace {

// The ranks the calling thread holds, one bit each. Per thread by nature:
// the rules are about what one thread holds while it takes or waits.
thread_local std::uint8_t held_ranks = 0;

// Erase is 1, Writer 2 and State 4, so a thread holding erase and state has the mask 5.
constexpr std::uint8_t bit(BridgeLockRank rank) noexcept {
  return static_cast<std::uint8_t>(1U << static_cast<unsigned>(rank));
}

std::string_view rank_name(BridgeLockRank rank) noexcept {
  switch (rank) {
    case BridgeLockRank::Erase:
      return "erase lock";
    case BridgeLockRank::Writer:
      return "writer";
    case BridgeLockRank::State:
      return "state";
  }
  return "lock";
}

[[noreturn]] void broken(std::string_view rule, std::string_view subject) noexcept {
  std::string message = "WhatsApp bridge lock rule broken: ";
  message += rule;
  message += subject;
  fatal(message);
}

// Nothing of this rank or later may be held when taking `rank`.
void check_order(BridgeLockRank rank) noexcept {
  // Starts at the wanted rank itself, so taking a lock twice is caught too. For Writer it tests
  // Writer and State; a held Erase passes, as it comes earlier in the order.
  for (unsigned r = static_cast<unsigned>(rank); r <= static_cast<unsigned>(BridgeLockRank::State);
       ++r) {
    const auto held = static_cast<BridgeLockRank>(r);
    if ((held_ranks & bit(held)) != 0) {
      std::string subject(rank_name(rank));
      subject += " taken while holding ";
      subject += rank_name(held);
      broken("", subject);
    }
  }
}

void mark_held(BridgeLockRank rank) noexcept { held_ranks |= bit(rank); }
void mark_released(BridgeLockRank rank) noexcept {
  held_ranks = static_cast<std::uint8_t>(held_ranks & ~bit(rank));
}

}  // namespace

void BridgeMutex::lock() {
  check_order(rank_);
  mutex_.lock();
  mark_held(rank_);
}

bool BridgeMutex::try_lock() {
  check_order(rank_);
  if (!mutex_.try_lock()) return false;
  mark_held(rank_);
  return true;
}

void BridgeMutex::unlock() {
  mark_released(rank_);
  mutex_.unlock();
}

BridgeLock::BridgeLock(BridgeMutex& mutex) : mutex_(mutex) {
  // Must precede the locking: a thread that already owns the mutex would otherwise block on itself
  // before any rule could be reported.
  check_order(mutex.rank_);
  lock_ = std::unique_lock<std::mutex>(mutex.mutex_);
  mark_held(mutex.rank_);
}

BridgeLock::BridgeLock(BridgeMutex& mutex, std::adopt_lock_t)
    : mutex_(mutex), lock_(mutex.mutex_, std::adopt_lock) {
  if (!this_thread_holds(mutex.rank_)) broken("adopted a lock not held: ", rank_name(mutex.rank_));
}

BridgeLock::~BridgeLock() {
  // After an early unlock() the guard owns nothing, and clearing the bit again could hide a later
  // hold of the same rank.
  if (lock_.owns_lock()) unlock();
}

void BridgeLock::unlock() {
  mark_released(mutex_.rank_);
  lock_.unlock();
}

bool BridgeLock::wait_until(std::condition_variable& changed,
                            std::chrono::steady_clock::time_point deadline) {
  if (mutex_.rank_ != BridgeLockRank::State || !lock_.owns_lock()) {
    broken("waited without holding ", "state");
  }
  // The wait releases only the state mutex, so writer would stay locked for its whole length.
  if (this_thread_holds(BridgeLockRank::Writer)) broken("waited while holding ", "writer");
  // The State bit stays set during the wait; this is harmless because the blocked thread takes no
  // lock and owns the mutex again on return.
  return changed.wait_until(lock_, deadline) == std::cv_status::no_timeout;
}

bool this_thread_holds(BridgeLockRank rank) noexcept { return (held_ranks & bit(rank)) != 0; }

void require_no_bridge_lock(std::string_view operation) noexcept {
  // Erase is left out on purpose: a thread in the middle of a profile erase may enter these
  // operations.
  for (BridgeLockRank rank : {BridgeLockRank::Writer, BridgeLockRank::State}) {
    if (this_thread_holds(rank)) {
      std::string subject(operation);
      subject += " entered holding ";
      subject += rank_name(rank);
      broken("", subject);
    }
  }
}

void require_bridge_state_held(std::string_view operation) noexcept {
  if (!this_thread_holds(BridgeLockRank::State)) {
    broken(operation, " called without holding state");
  }
}

void require_bridge_state_free(std::string_view operation) noexcept {
  if (this_thread_holds(BridgeLockRank::State)) broken(operation, " called holding state");
}

}  // namespace vk::whatsapp
