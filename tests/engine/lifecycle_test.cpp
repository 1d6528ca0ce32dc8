// The stop procedure over fake children and scripted streams.
#include "engine/lifecycle.hpp"

#include <future>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "support/wait.hpp"

namespace vk::engine::testing {
namespace {

using EngineStop = EngineTest;

// With no child registered there is no report to wait for, so both calls return on the test
// thread. The flag is never cleared by a stop, and a second call finds it set and still returns.
TEST_F(EngineStop, ReturnsAtOnceWhenNothingStartedAndAgainOnASecondCall) {
  stop_engine_lifecycle(handle());
  EXPECT_TRUE(view(lifecycle()).stopping);
  stop_engine_lifecycle(handle());
  EXPECT_TRUE(view(lifecycle()).stopping);
}

// The app here holds no `EngineLifecycleState`, so the stop must cope with its absence and must
// not create one on the way.
TEST(EngineStopWithoutLifecycle, DoesNothing) {
  framework::CommandTable table;
  auto app = vk::testing::make_test_app(table);
  stop_engine_lifecycle(app->handle());
  EXPECT_EQ(app->states().try_state<EngineLifecycleState>(), nullptr);
}

// Kill order follows the generation, not the order of registration: 7 is child index 0 and 3 is
// index 1, so killing 3 before 7 records {1, 0}.
TEST_F(EngineStop, KillsInAscendingOrderAndAwaitsEveryReport) {
  {
    MutexLock lock(lifecycle().mutex);
    lifecycle().children.emplace(7, children_->add(OnKill::Silent));  // index 0
    lifecycle().children.emplace(3, children_->add(OnKill::Silent));  // index 1
    lifecycle().current_generation = 7;
  }
  spawn_reader(0, 7);
  spawn_reader(1, 3);
  // The stop blocks until the reports pushed below arrive, so on this thread it would never
  // return.
  auto stopped = std::async(std::launch::async, [this] { stop_engine_lifecycle(handle()); });
  ASSERT_TRUE(wait_until([&] { return children_->kills().size() == 2; }));
  EXPECT_EQ(children_->kills(), (std::vector<std::size_t>{1, 0}));
  // Both generations leave `children`, and the current one is cleared, before any report arrives;
  // from here the wait rests on `terminating` alone.
  LifecycleView seen = view(lifecycle());
  EXPECT_TRUE(seen.children.empty());
  EXPECT_FALSE(seen.current);
  // Neither report is in, so it cannot have returned; nor after only one.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  children_->push(1, terminated());
  ASSERT_TRUE(wait_until([&] { return view(lifecycle()).terminating.size() == 1; }));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  children_->push(0, terminated());
  vk::testing::get_within(std::move(stopped), "the stop");
  seen = view(lifecycle());
  EXPECT_TRUE(seen.terminating.empty());
  EXPECT_EQ(seen.in_flight, 0u);
}

// A kill that fails still leaves generation 4 in `terminating`; only the reader's termination
// report releases the stop.
TEST_F(EngineStop, AFailedKillDoesNotEndTheWait) {
  {
    MutexLock lock(lifecycle().mutex);
    lifecycle().children.emplace(4, children_->add(OnKill::Fail));
  }
  spawn_reader(0, 4);
  auto stopped = std::async(std::launch::async, [this] { stop_engine_lifecycle(handle()); });
  ASSERT_TRUE(wait_until([&] { return children_->kills().size() == 1; }));
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  children_->push(0, terminated());
  vk::testing::get_within(std::move(stopped), "the stop");
  EXPECT_TRUE(view(lifecycle()).terminating.empty());
}

TEST(EngineRetirement, MovesTheChildToTerminating) {
  EngineLifecycleState state;
  auto children = std::make_shared<FakeChildren>();
  // The caller holds the mutex across both retirements, so the move from one set to the other is
  // seen as one step.
  MutexLock lock(state.mutex);
  state.children.emplace(2, children->add());
  // An unknown generation yields nothing and leaves child 2 in place.
  EXPECT_FALSE(retire_engine_child(state, 5));
  auto retired = retire_engine_child(state, 2);
  ASSERT_TRUE(retired);
  EXPECT_EQ(retired->first, 2u);
  EXPECT_TRUE(state.children.empty());
  EXPECT_EQ(state.terminating, (std::set<std::uint64_t>{2}));
}

}  // namespace
}  // namespace vk::engine::testing
