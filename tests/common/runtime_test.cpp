#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "common/secret_bytes.hpp"
#include "support/eventually.hpp"
#include "support/wait.hpp"

namespace vk {
namespace {

using vk::testing::kHangBound;

TEST(Runtime, TaskBlockedOnLocksDoNotHoldBackAnUnrelatedTask) {
  Mutex held;
  std::atomic<int> finished{0};
  std::promise<void> unrelated;
  // Declared last: its destruction waits for the tasks that use the above.
  Runtime runtime(Runtime::Limits{2, 1024, 64, std::chrono::seconds(10)});
  held.lock();
  for (int i = 0; i < 100; ++i) {
    runtime.spawn([&] {
      MutexLock hold(held);
      ++finished;
    });
  }
  auto done = unrelated.get_future();
  runtime.spawn([&] { unrelated.set_value(); });
  // With a fixed pool the unrelated task would wait for the lock's holder.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_GE(runtime.worker_threads(), 101U);
  held.unlock();
}

TEST(Runtime, RunBlockingHandsBackTheResult) {
  std::promise<int> value;
  std::promise<std::size_t> secret_size;
  std::promise<bool> lost;
  Runtime runtime;
  runtime.spawn([&] {
    auto answer = runtime.run_blocking(kHangBound, [] { return 41 + 1; });
    value.set_value(answer ? *answer : -1);
    auto secret =
        runtime.run_blocking(kHangBound, [] { return SecretBytes(32); });  // move-only result
    secret_size.set_value(secret ? secret->size() : 0);
    auto thrown =
        runtime.run_blocking(kHangBound, []() -> int { throw std::runtime_error("boom"); });
    auto thrown_void = runtime.run_blocking(kHangBound, [] { throw std::runtime_error("boom"); });
    lost.set_value(!thrown && !thrown_void);
  });
  EXPECT_EQ(vk::testing::get_within(value.get_future(), "value"), 42);
  EXPECT_EQ(vk::testing::get_within(secret_size.get_future(), "secret size"), 32U);
  EXPECT_TRUE(vk::testing::get_within(lost.get_future(), "lost"));
}

TEST(Runtime, AThrowingTaskLeavesTheWorkersServing) {
  std::promise<void> after;
  Runtime runtime(Runtime::Limits{1, 1, 1, std::chrono::seconds(10)});
  runtime.spawn([] { throw std::runtime_error("boom"); });
  auto done = after.get_future();
  runtime.spawn([&] { after.set_value(); });
  EXPECT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

TEST(Runtime, DestructionWaitsForSpawnedTasks) {
  std::atomic<int> finished{0};
  {
    Runtime runtime(Runtime::Limits{1, 4, 4, std::chrono::milliseconds(1)});
    for (int i = 0; i < 20; ++i) {
      runtime.spawn([&] {
        auto blocking = runtime.run_blocking(kHangBound, [] { return 1; });
        finished += blocking ? *blocking : 0;
      });
    }
  }
  EXPECT_EQ(finished.load(), 20);
}

// Idle threads are woken for queued jobs: no job waits for a thread's idle
// timeout (an hour here), whether jobs come one after another, each once the
// last has answered (the worker may not be idle again yet), or from several
// threads at once while workers come and go between idle and busy.
TEST(Runtime, IdleWorkersTakeEveryQueuedJobWithoutWaitingForTheirTimeout) {
  constexpr int kSubmitters = 6;
  constexpr int kJobsEach = 2000;
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  // Declared last: its destruction waits for the tasks that use the above.
  Runtime runtime(Runtime::Limits{2, 64, 4, std::chrono::hours(1)});
  for (int i = 0; i < 2000; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    runtime.spawn([ran] { ran->set_value(); });
    ASSERT_EQ(done.wait_for(kHangBound), std::future_status::ready) << "job " << i;
  }

  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < kJobsEach; ++i) {
          runtime.spawn([&] {
            if (++finished == kSubmitters * kJobsEach) all_done.set_value();
          });
        }
      });
    }
  }
  EXPECT_EQ(all_done.get_future().wait_for(kHangBound), std::future_status::ready)
      << finished.load() << " of " << kSubmitters * kJobsEach << " jobs ran";
}

// Threads beyond the resident one leave once idle for their timeout, and
// jobs that come afterwards, one at a time or several at once, still find a
// thread: a thread that has left is never the one woken for a job.
TEST(Runtime, ThreadsBeyondTheResidentOnesLeaveWhenIdleAndLaterJobsStillRun) {
  constexpr int kHeld = 8;
  std::atomic<int> started{0};
  // Declared last: its destruction waits for the tasks that use the above.
  Runtime runtime(Runtime::Limits{1, 64, 4, std::chrono::milliseconds(20)});
  for (int round = 0; round < 2; ++round) {
    started = 0;
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kHeld; ++i) {
      runtime.spawn([&started, released] {
        ++started;
        released.wait();
      });
    }
    ASSERT_TRUE(vk::testing::eventually([&] { return started.load() == kHeld; }))
        << started.load() << " of " << kHeld << " held jobs started";
    EXPECT_GE(runtime.worker_threads(), static_cast<std::size_t>(kHeld));
    release.set_value();
    ASSERT_TRUE(vk::testing::eventually([&] { return runtime.worker_threads() == 1; }))
        << runtime.worker_threads() << " threads left";
    for (int i = 0; i < 50; ++i) {
      auto ran = std::make_shared<std::promise<void>>();
      auto done = ran->get_future();
      runtime.spawn([ran] { ran->set_value(); });
      ASSERT_EQ(done.wait_for(kHangBound), std::future_status::ready) << "round " << round;
    }
  }
}

// A starter that lets `successes` threads be created and then fails as the
// system does when it is out of threads.
ThreadStarter failing_after(std::size_t successes) {
  auto left = std::make_shared<std::atomic<std::size_t>>(successes);
  return [left](UniqueFunction<void()> body) -> std::thread {
    std::size_t now = left->load();
    while (now > 0 && !left->compare_exchange_weak(now, now - 1)) {
    }
    if (now == 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  };
}

TEST(Runtime, AJobWithoutAThreadIsRefusedAndNothingIsCountedThatDoesNotExist) {
  {
    Runtime runtime(Runtime::Limits{1, 4, 4, std::chrono::seconds(10), failing_after(0)});
    bool ran = false;
    std::optional<std::string> refusal;
    runtime.spawn([&](JobStart start) {
      if (start) {
        ran = true;
      } else {
        refusal = std::string(start.error().message);
      }
    });
    EXPECT_FALSE(ran);
    EXPECT_EQ(refusal, std::string(kNoThreadMessage));
    // A task that cannot hear the refusal is destroyed unrun.
    auto owned = std::make_shared<int>(0);
    runtime.spawn([&ran, owned] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_EQ(owned.use_count(), 1);
    EXPECT_EQ(runtime.worker_threads(), 0U);
  }  // and destruction does not wait for threads that were never made

  // The worker starts; the blocking job it asks for gets no thread.
  std::promise<std::optional<BlockingLost::Reason>> lost;
  {
    Runtime runtime(Runtime::Limits{1, 4, 4, std::chrono::seconds(10), failing_after(1)});
    runtime.spawn([&] {
      auto result = runtime.run_blocking(kHangBound, [] { return 1; });
      lost.set_value(result ? std::nullopt : std::optional(result.error().reason));
    });
    EXPECT_EQ(vk::testing::get_within(lost.get_future(), "lost"), BlockingLost::Reason::Refused);
    EXPECT_EQ(runtime.blocking_threads(), 0U);
    EXPECT_EQ(runtime.worker_threads(), 1U);
  }
}

// A latch a job waits on until the test opens it (or a minute passes, which
// only a wait without a bound would ever see). Shared with the job, which may
// outlive the runtime that ran it.
struct Latch {
  std::mutex mutex;
  std::condition_variable opened_changed;
  bool opened = false;
  std::atomic<bool> ended{false};
  void wait() {
    std::unique_lock<std::mutex> lock(mutex);
    opened_changed.wait_for(lock, std::chrono::minutes(1), [this] { return opened; });
    ended = true;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    opened_changed.notify_all();
  }
};

TEST(Runtime, RunBlockingGivesUpAtItsBoundAndTheJobRunsOn) {
  auto latch = std::make_shared<Latch>();
  std::promise<std::optional<BlockingLost::Reason>> lost;
  Runtime runtime;
  runtime.spawn([&] {
    auto result = runtime.run_blocking(std::chrono::milliseconds(50), [latch] {
      latch->wait();
      return 1;
    });
    lost.set_value(result ? std::nullopt : std::optional(result.error().reason));
  });
  EXPECT_EQ(vk::testing::get_within(lost.get_future(), "lost"), BlockingLost::Reason::TimedOut);
  EXPECT_FALSE(latch->ended);
  latch->open();
  EXPECT_TRUE(vk::testing::eventually([&] { return latch->ended.load(); }));
}

TEST(Runtime, ShutdownLeavesAJobThatDoesNotEndAfterItsBound) {
  auto latch = std::make_shared<Latch>();
  {
    Runtime::Limits limits = Runtime::default_limits();
    limits.shutdown_bound = std::chrono::milliseconds(50);
    Runtime runtime(limits);
    runtime.spawn([latch] { latch->wait(); });
    ::testing::internal::CaptureStderr();
  }  // returns although the task is still waiting
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(latch->ended);
  EXPECT_NE(said.find("left 1 thread(s) running"), std::string::npos) << said;
  latch->open();
  EXPECT_TRUE(vk::testing::eventually([&] { return latch->ended.load(); }));
}

// Whoever ends the process learns whether threads may still be running: a
// job of either pool that had not ended when the shutdown stopped waiting
// counts; jobs that ended before it do not.
TEST(Runtime, TheShutdownSaysWhetherItLeftThreadsRunning) {
  struct Case {
    const char* name;
    bool worker_stuck;
    bool blocking_stuck;
  };
  for (const Case& c : {Case{"every job ended", false, false}, Case{"a task", true, false},
                        Case{"a blocking job", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    auto latch = std::make_shared<Latch>();
    const bool stuck = c.worker_stuck || c.blocking_stuck;
    Runtime::Limits limits = Runtime::default_limits();
    // Jobs that end are waited for as long as a hang allows, so a slow
    // machine never passes for a stuck job.
    limits.shutdown_bound = stuck ? std::chrono::milliseconds(50) : kHangBound;
    Runtime runtime(limits);
    std::promise<void> handed_over;
    runtime.spawn([&, latch] {
      // The blocking job outlives the wait for it when it is to be stuck.
      (void)runtime.run_blocking(std::chrono::milliseconds(10),
                                 [latch, blocking_stuck = c.blocking_stuck] {
                                   if (blocking_stuck) latch->wait();
                                 });
      handed_over.set_value();
      if (c.worker_stuck) latch->wait();
    });
    vk::testing::get_within(handed_over.get_future(), "the hand-over");
    EXPECT_EQ(runtime.abandoned_threads(), 0U);
    ::testing::internal::CaptureStderr();
    runtime.shutdown();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(runtime.abandoned_threads() != 0, stuck);
    latch->open();
  }
}

// An early shutdown leaves the runtime usable by the task it abandoned: what
// that task hands over once it goes on is refused, never queued for threads
// that are gone.
TEST(Runtime, AnAbandonedTaskThatGoesOnIsRefusedAfterTheShutdown) {
  auto latch = std::make_shared<Latch>();
  Runtime::Limits limits = Runtime::default_limits();
  limits.shutdown_bound = std::chrono::milliseconds(50);
  Runtime runtime(limits);
  std::promise<std::optional<BlockingLost::Reason>> blocking;
  std::promise<bool> spawned_ran;
  runtime.spawn([&, latch] {
    latch->wait();
    auto result = runtime.run_blocking(std::chrono::seconds(5), [] { return 1; });
    blocking.set_value(result ? std::nullopt : std::optional(result.error().reason));
    runtime.spawn([&spawned_ran](JobStart start) { spawned_ran.set_value(start.has_value()); });
  });
  ::testing::internal::CaptureStderr();
  runtime.shutdown();
  (void)::testing::internal::GetCapturedStderr();
  latch->open();
  EXPECT_EQ(vk::testing::get_within(blocking.get_future(), "blocking"),
            BlockingLost::Reason::Refused);
  EXPECT_FALSE(vk::testing::get_within(spawned_ran.get_future(), "spawned ran"));
  runtime.shutdown();  // again: nothing more to wait for
}

}  // namespace
}  // namespace vk
