#pragma once
// The bridge's three locks and the rules they are taken by, checked at run
// time in every build (and by clang's analysis where it can see them):
//
//   - the order is erase lock, then writer, then state; a thread never takes
//     a lock while it holds that lock or a later one;
//   - nobody waits on the bridge's condition variable while holding writer
//     (a waiter would keep every command, event and status call out);
//   - the operations that wait for a process tree, or take writer and state
//     themselves, are entered holding neither.
//
// A broken rule is a fault of the program, not of its input: it ends the
// process at once with a message naming the rule, before it could deadlock.
// Each thread's holdings are tracked per thread; the checks cost a few
// instructions.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>

#include "common/thread_annotations.hpp"

namespace vk::whatsapp {

// In the order the locks are taken.
enum class BridgeLockRank : std::uint8_t { Erase, Writer, State };

// One of the bridge's locks: an ordinary blocking mutex with a rank.
class VK_CAPABILITY("mutex") BridgeMutex {
 public:
  explicit BridgeMutex(BridgeLockRank rank) noexcept : rank_(rank) {}
  BridgeMutex(const BridgeMutex&) = delete;
  BridgeMutex& operator=(const BridgeMutex&) = delete;

  // Fatal when the calling thread holds this lock or one ranked after it.
  void lock() VK_ACQUIRE();
  // Never waits. The same order check as lock().
  [[nodiscard]] bool try_lock() VK_TRY_ACQUIRE(true);
  void unlock() VK_RELEASE();

  [[nodiscard]] BridgeLockRank rank() const noexcept { return rank_; }

 private:
  friend class BridgeLock;
  std::mutex mutex_;
  const BridgeLockRank rank_;
};

// Holds one bridge lock for a scope, or until unlock(). Not movable.
class VK_SCOPED_CAPABILITY BridgeLock {
 public:
  // Takes the lock (the order check of BridgeMutex::lock first).
  explicit BridgeLock(BridgeMutex& mutex) VK_ACQUIRE(mutex);
  // Adopts a lock the caller took with try_lock.
  BridgeLock(BridgeMutex& mutex, std::adopt_lock_t) VK_REQUIRES(mutex);
  ~BridgeLock() VK_RELEASE();
  BridgeLock(const BridgeLock&) = delete;
  BridgeLock& operator=(const BridgeLock&) = delete;

  // Releases early; the destructor then does nothing.
  void unlock() VK_RELEASE();

  // Only on a held state lock: waits on `changed` until woken or until
  // `deadline`, and holds the lock again on return. False when the deadline
  // passed. Fatal when this thread holds writer, or when this guard does not
  // hold the state lock. Spurious wake-ups return true: callers re-check.
  bool wait_until(std::condition_variable& changed, std::chrono::steady_clock::time_point deadline);

 private:
  BridgeMutex& mutex_;
  std::unique_lock<std::mutex> lock_;
};

// Whether the calling thread holds a bridge lock of that rank.
[[nodiscard]] bool this_thread_holds(BridgeLockRank rank) noexcept;

// Fatal, naming `operation`, when the calling thread holds writer or state.
// The entry check of every operation that waits for a process tree or takes
// both locks itself.
void require_no_bridge_lock(std::string_view operation) noexcept;

// Fatal, naming `operation`, unless the calling thread holds state.
void require_bridge_state_held(std::string_view operation) noexcept;

// Fatal, naming `operation`, when the calling thread holds state: for work
// that may block (a write to the connector).
void require_bridge_state_free(std::string_view operation) noexcept;

}  // namespace vk::whatsapp
