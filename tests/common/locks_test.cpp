#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fair_rw_lock.hpp"
#include "common/permit.hpp"
#include "support/wait.hpp"

namespace vk {
namespace {

// Waits for a condition that another thread makes true; the bound only keeps
// a broken lock from hanging the suite.
template <class Predicate>
bool eventually(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class EventLog {
 public:
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(FairRwLock, WaitingExclusiveHoldsBackLaterSharedRequests) {
  FairRwLock lock;
  EventLog log;
  lock.lock_shared();
  std::thread writer([&] {
    FairExclusiveLock hold(lock);
    log.add("writer");
  });
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::thread reader([&] {
    FairSharedLock hold(lock);
    log.add("reader");
  });
  // A lock that let readers join the current holder would grant it now.
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  EXPECT_TRUE(log.events().empty());
  lock.unlock_shared();
  vk::testing::join_within(writer, "the writer thread");
  vk::testing::join_within(reader, "the reader thread");
  EXPECT_EQ(log.events(), (std::vector<std::string>{"writer", "reader"}));
}

TEST(FairRwLock, SharedRequestsQueuedTogetherAreGrantedTogether) {
  FairRwLock lock;
  lock.lock();
  std::atomic<int> inside{0};
  std::atomic<bool> both_seen{true};
  auto reader = [&] {
    FairSharedLock hold(lock);
    ++inside;
    // Each reader stays until it has seen the other inside as well.
    if (!eventually([&] { return inside.load() == 2; })) both_seen = false;
  };
  std::thread first(reader);
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 1; }));
  std::thread second(reader);
  EXPECT_TRUE(eventually([&] { return lock.waiting() == 2; }));
  lock.unlock();
  vk::testing::join_within(first, "the first thread");
  vk::testing::join_within(second, "the second thread");
  EXPECT_TRUE(both_seen);
  // Free again: an exclusive request is granted at once.
  FairExclusiveLock hold(lock);
}

TEST(FairRwLocked, HoldsGiveAccessAndMoveWithTheirOwner) {
  FairRwLocked<int> value(1);
  {
    auto write = value.write();
    *write = 2;
    auto moved = std::move(write);
    *moved = 3;
  }
  auto first = value.read();
  auto second = value.read();  // shared holds coexist
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(*second, 3);
}

TEST(PermitGate, SecondTryFailsAtOnceAndSucceedsAfterRelease) {
  PermitGate gate;
  auto first = gate.try_acquire();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(gate.try_acquire().has_value());
  {
    auto moved = std::move(*first);
    first.reset();  // the moved-from hold releases nothing
    EXPECT_FALSE(gate.try_acquire().has_value());
  }
  EXPECT_TRUE(gate.try_acquire().has_value());
}

}  // namespace
}  // namespace vk
