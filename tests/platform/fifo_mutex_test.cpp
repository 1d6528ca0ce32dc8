// The FIFO mutex: arrival order, exclusion under many hand-offs, tries and
// holds; and the lock ranks across every lock type, the FIFO mutex's among
// them.
#include "platform/fifo_mutex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "common/fair_rw_lock.hpp"
#include "common/permit.hpp"
#include "support/eventually.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using vk::testing::eventually;

TEST(FifoMutex, ServesWaitersInArrivalOrder) {
  FifoMutex mutex;
  // Written only under the mutex under test.
  std::vector<std::string> log;
  mutex.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&, i] {
      FifoMutexLock hold(mutex);
      log.push_back(std::to_string(i));
    });
    EXPECT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::uint64_t>(i + 1); }));
  }
  mutex.unlock();
  for (auto& waiter : waiters) vk::testing::join_within(waiter, "the waiter thread");
  EXPECT_EQ(log, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
}

// Every hand-off reaches its waiter and no two threads ever hold the mutex
// together, with the line never empty for long. A lost wake-up shows as a
// hang (the suite's time limit ends it), a broken exclusion as a short count.
TEST(FifoMutex, ManyThreadsHandingItAroundAllGetThrough) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  FifoMutex mutex;
  int held = 0;
  long total = 0;
  bool overlapped = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        FifoMutexLock hold(mutex);
        if (++held != 1) overlapped = true;
        ++total;
        --held;
      }
    });
  }
  for (auto& thread : threads) vk::testing::join_within(thread, "a thread of the test");
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(total, static_cast<long>(kThreads) * kRounds);
}

// The analysis cannot follow a try whose outcome the test asserts on.
bool try_take(FifoMutex& mutex) VK_NO_THREAD_SAFETY_ANALYSIS { return mutex.try_lock(); }
void give_back(FifoMutex& mutex) VK_NO_THREAD_SAFETY_ANALYSIS { mutex.unlock(); }

TEST(FifoMutex, TryLockFailsWhileHeld) {
  FifoMutex mutex;
  ASSERT_TRUE(try_take(mutex));
  EXPECT_FALSE(try_take(mutex));
  give_back(mutex);
  EXPECT_TRUE(try_take(mutex));
  give_back(mutex);
  FifoLocked<std::string> text("a");
  {
    auto hold = text.lock();
    hold->append("b");
  }
  EXPECT_EQ(*text.lock(), "ab");
}

// The declared order, taken and released in every way the program does:

// nested holds, a permit handed to another thread and given back there, and
// the raw calls of each lock type.
TEST(LockRank, TheDeclaredOrderPassesAndHoldsMayEndOnAnotherThread) {
  FairRwLocked<int> state(lock_ranks::kSpatialState, 0);
  PermitGate permit(lock_ranks::kRecoveryPermit);
  FifoLocked<int> store(lock_ranks::kStore, 0);
  for (int round = 0; round < 2; ++round) {
    auto state_hold = state.read();
    auto permit_hold = permit.try_acquire();
    ASSERT_TRUE(permit_hold.has_value());
    std::thread elsewhere([held = std::move(*permit_hold)] {});
    permit_hold.reset();
    {
      auto store_hold = store.lock();
      *store_hold += 1;
    }
    vk::testing::join_within(elsewhere, "the elsewhere thread");
  }
  // Nothing of the above is left on this thread: the store lock, then
  // nothing under it, then the state lock again.
  { auto store_hold = store.lock(); }
  { auto state_hold = state.write(); }

  Mutex mutex(lock_ranks::kStore);
  FairRwLock raw(lock_ranks::kSpatialState);
  FifoMutex fifo(lock_ranks::kRecoveryPermit);
  raw.lock_shared();
  fifo.lock();
  { MutexLock hold(mutex); }
  fifo.unlock();
  raw.unlock_shared();
  raw.lock();
  raw.unlock();
  EXPECT_EQ(*store.lock(), 2);
}

#if VK_LOCK_RANK_CHECKS
// The inverted pair through the raw calls; the process ends in the second.
void take_state_lock_under_store_lock() VK_NO_THREAD_SAFETY_ANALYSIS {
  FairRwLock state(lock_ranks::kSpatialState);
  FifoMutex store(lock_ranks::kStore);
  store.lock();
  state.lock();
}

class LockRankDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(LockRankDeathTest, AnInvertedPairIsFatalAndNamesBothLocks) {
  EXPECT_DEATH(
      {
        FairRwLocked<int> state(lock_ranks::kSpatialState, 0);
        FifoLocked<int> store(lock_ranks::kStore, 0);
        auto store_hold = store.lock();
        auto state_hold = state.read();
      },
      "lock order violated: \"spatial state lock\" .level 100. taken while holding "
      "\"store lock\" .level 300.");
  EXPECT_DEATH(
      {
        PermitGate permit(lock_ranks::kRecoveryPermit);
        Mutex store(lock_ranks::kStore);
        MutexLock hold(store);
        auto permit_hold = permit.try_acquire();
      },
      "\"recovery permit\" .level 200. taken while holding \"store lock\"");
  // Held by a thread that then waits for a lower lock: raw calls count too.
  EXPECT_DEATH(take_state_lock_under_store_lock(),
               "\"spatial state lock\" .level 100. taken while holding \"store lock\"");
}

TEST_F(LockRankDeathTest, TakingAHeldLockAgainIsFatal) {
  // A second shared hold could wait forever behind a writer queued between
  // the two.
  EXPECT_DEATH(
      {
        FairRwLocked<int> state(lock_ranks::kSpatialState, 0);
        auto first = state.read();
        auto second = state.read();
      },
      "lock taken again: \"spatial state lock\" .level 100. is already held by this thread");
  EXPECT_DEATH(
      {
        FifoLocked<int> store(lock_ranks::kStore, 0);
        auto first = store.lock();
        auto second = store.lock();
      },
      "lock taken again: \"store lock\"");
}
#endif

}  // namespace
}  // namespace vk::platform
