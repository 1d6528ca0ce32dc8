#pragma once
// The one order in which the program's locks are taken, and its run-time
// check.
//
// A thread takes ranked locks in strictly rising level: taking one whose level
// is not above every level the thread already holds (out of order, or held
// already) is a broken invariant that ends the process with both locks' names.
// Checked when VK_LOCK_RANK_CHECKS is 1 (the CMake option); off, a rank costs
// nothing. An unranked lock is not checked (leaf locks only). A hold object
// that is moved hands off: its record ends on the taking thread and the new
// owner is not checked; the raw `lock_shared`/`unlock_shared` pair of
// FairRwLock must end on the thread that took it. Thread-safe.
#include <cstdint>
#include <memory>
#include <string_view>

#if !defined(VK_LOCK_RANK_CHECKS)
#error "VK_LOCK_RANK_CHECKS must be defined (0 or 1) by the build, the same in every unit"
#endif

namespace vk {

struct LockRank {
  std::uint16_t level;    // locks are taken in strictly rising level
  std::string_view name;  // how the fault message names the lock
};

// The ranked locks, in the order they are taken.
namespace lock_ranks {
// The spatial repository state's reader-writer lock over the open repository.
inline constexpr LockRank kSpatialState{100, "spatial state lock"};
// The one-permit gate of the four recovery commands.
inline constexpr LockRank kRecoveryPermit{200, "recovery permit"};
// The open repository's store lock around every statement and transaction.
inline constexpr LockRank kStore{300, "store lock"};
}  // namespace lock_ranks

namespace detail {
struct ThreadRanks;
}

// Proof that a ranked lock is held, made before the lock is waited for and
// ended once it is released; ending it removes the record from the ranks of
// the thread that took the lock, on whichever thread that happens. Empty for
// unranked locks and when the check is off. Move-only (moving keeps the
// record: the hold types end it themselves when they are handed off); ends
// on destruction.
class RankToken {
 public:
  RankToken() = default;
  RankToken(RankToken&& other) noexcept = default;
  RankToken& operator=(RankToken&& other) noexcept {
    if (this != &other) {
      end();
#if VK_LOCK_RANK_CHECKS
      owner_ = std::move(other.owner_);
      serial_ = other.serial_;
#endif
    }
    return *this;
  }
  RankToken(const RankToken&) = delete;
  RankToken& operator=(const RankToken&) = delete;
  ~RankToken() { end(); }

#if VK_LOCK_RANK_CHECKS
  // Checks that this thread may take `lock` of `rank` now and records it as
  // held: fatal when the thread holds `lock` already or any lock whose level
  // is not below `rank`'s. Nothing for a null rank.
  [[nodiscard]] static RankToken take(const LockRank* rank, const void* lock);
  // Ends the record now (the destructor does it otherwise).
  void end() noexcept;
  // Leaves the record on the taking thread without a token, for holds that
  // have no object to carry one (FairRwLock's raw shared pair); the thread
  // ends it with `end_on_this_thread`.
  void keep_on_thread() noexcept;
  // Removes this thread's last record of `lock`.
  static void end_on_this_thread(const LockRank* rank, const void* lock) noexcept;
#else
  [[nodiscard]] static RankToken take(const LockRank* /*rank*/, const void* /*lock*/) { return {}; }
  void end() noexcept {}
  void keep_on_thread() noexcept {}
  static void end_on_this_thread(const LockRank* /*rank*/, const void* /*lock*/) noexcept {}
#endif

 private:
#if VK_LOCK_RANK_CHECKS
  std::shared_ptr<detail::ThreadRanks> owner_;
  std::uint64_t serial_ = 0;
#endif
};

}  // namespace vk
