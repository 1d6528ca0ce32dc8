#include "common/lock_rank.hpp"

// Clang's analysis sees only what one function does; this check sees the
// order across calls, tasks and subsystems.
//
// A new lock gets one line in `lock_ranks`: its level above every lock held
// while it is taken and below every lock taken while it is held (levels leave
// gaps for that), and the name the fault message uses. It is then constructed
// with it, e.g. `Mutex mutex_{lock_ranks::kEngineLifecycle};` (likewise
// FairRwLock, PermitGate, platform::FifoMutex, and FairRwLocked<T> /
// platform::FifoLocked<T> with the rank before the value's arguments).

#if VK_LOCK_RANK_CHECKS

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "common/fatal.hpp"

namespace vk {
namespace detail {

// The ranked locks one thread holds. Shared with the tokens of its holds, so
// a hold that ends on another thread (or after this thread is gone) can still
// remove its record. The plain mutex is uncontended except in that case.
struct ThreadRanks {
  struct Held {
    const LockRank* rank;
    const void* lock;
    std::uint64_t serial;
  };
  std::mutex mutex;
  std::vector<Held> held;
  std::uint64_t next_serial = 1;
};

}  // namespace detail

namespace {

const std::shared_ptr<detail::ThreadRanks>& this_thread_ranks() {
  thread_local const std::shared_ptr<detail::ThreadRanks> ranks =
      std::make_shared<detail::ThreadRanks>();
  return ranks;
}

std::string quoted(const LockRank& rank) {
  return "\"" + std::string(rank.name) + "\" (level " + std::to_string(rank.level) + ")";
}

}  // namespace

RankToken RankToken::take(const LockRank* rank, const void* lock) {
  if (rank == nullptr) return {};
  const auto& ranks = this_thread_ranks();
  RankToken token;
  {
    std::lock_guard<std::mutex> guard(ranks->mutex);
    for (const auto& held : ranks->held) {
      if (held.lock == lock) {
        fatal("lock taken again: " + quoted(*rank) + " is already held by this thread");
      }
      if (held.rank->level >= rank->level) {
        fatal("lock order violated: " + quoted(*rank) + " taken while holding " +
              quoted(*held.rank));
      }
    }
    token.serial_ = ranks->next_serial++;
    ranks->held.push_back({rank, lock, token.serial_});
  }
  token.owner_ = ranks;
  return token;
}

void RankToken::end() noexcept {
  if (!owner_) return;
  {
    std::lock_guard<std::mutex> guard(owner_->mutex);
    auto& held = owner_->held;
    const auto found = std::find_if(held.begin(), held.end(),
                                    [this](const auto& entry) { return entry.serial == serial_; });
    if (found != held.end()) held.erase(found);
  }
  owner_.reset();
}

void RankToken::keep_on_thread() noexcept { owner_.reset(); }

void RankToken::end_on_this_thread(const LockRank* rank, const void* lock) noexcept {
  if (rank == nullptr) return;
  const auto& ranks = this_thread_ranks();
  std::lock_guard<std::mutex> guard(ranks->mutex);
  auto& held = ranks->held;
  const auto found = std::find_if(held.rbegin(), held.rend(),
                                  [lock](const auto& entry) { return entry.lock == lock; });
  if (found != held.rend()) held.erase(std::next(found).base());
}

}  // namespace vk

#endif
