// The engine supervisor: its cycles with scripted answers, and with the fake
// engine as a real child.
#include "engine/supervisor.hpp"

#include <atomic>
#include <future>

#include "engine_fixture.hpp"
#include "fake_install_fixture.hpp"

namespace vk::engine {
namespace {

using namespace std::chrono_literals;
using testing::EngineTest;
using vk::testing::kHangBound;
using vk::testing::wait_until;

constexpr SupervisorTimings kQuick{std::chrono::seconds(3), 500ms, 1ms};

// What the scripted questions saw: per call, the endpoint's generation then.
struct Seen {
  std::mutex mutex;
  std::vector<std::uint64_t> health;
  std::vector<std::uint64_t> probes;
};

class Supervisor : public EngineTest {
 protected:
  ~Supervisor() override {
    stop_engine_lifecycle(handle());
    finished();
  }

  void start(SupervisorTimings timings, SupervisorSeams seams = {}) {
    done_ = std::async(std::launch::async, [this, timings, seams = std::move(seams)] {
      supervise_engine(handle(), sidecar_, timings, seams);
    });
  }
  // Whether the task ended within the hang bound.
  bool finished() {
    return !done_.valid() || done_.wait_for(kHangBound) == std::future_status::ready;
  }

  // Scripted answers: `health(i)` and `probe(i)` for the i-th call (from 0).
  SupervisorSeams scripted(std::function<bool(std::size_t)> health,
                           std::function<bool(std::size_t)> probe) {
    SupervisorSeams seams;
    seams.healthy = [this, seen = seen_, health](EngineEndpointSnapshot) {
      std::size_t index = 0;
      {
        std::lock_guard lock(seen->mutex);
        seen->health.push_back(endpoint().snapshot().generation);
        index = seen->health.size() - 1;
      }
      return health(index);
    };
    seams.probe = [this, seen = seen_, probe] {
      std::size_t index = 0;
      {
        std::lock_guard lock(seen->mutex);
        seen->probes.push_back(endpoint().snapshot().generation);
        index = seen->probes.size() - 1;
      }
      return probe(index);
    };
    return seams;
  }
  std::vector<std::uint64_t> probes() {
    std::lock_guard lock(seen_->mutex);
    return seen_->probes;
  }
  std::vector<std::uint64_t> health_calls() {
    std::lock_guard lock(seen_->mutex);
    return seen_->health;
  }

  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::future<void> done_;
};

TEST_F(Supervisor, WithoutAScriptRestartsFiveTimesThenEnds) {
  launch();
  ASSERT_EQ(endpoint().snapshot(), (EngineEndpointSnapshot{1, 0}));
  start(kQuick);
  ASSERT_TRUE(finished());
  EXPECT_EQ(endpoint().snapshot().generation, 6U);
  EXPECT_EQ(children_->count(), 0U);
}

TEST_F(Supervisor, AnswersDecideTheRestarts) {
  // An announced port, so the health check is asked: always unhealthy, the
  // port always connectable but once, after 23 cycles. The streak starts
  // over there, so the restart falls in cycle 48, not 24.
  endpoint().replace_for_testing({1, 4000});
  start(kQuick, scripted([](std::size_t) { return false; }, [](std::size_t i) { return i != 23; }));
  ASSERT_TRUE(wait_until([&] { return probes().size() > 48; }));
  stop_engine_lifecycle(handle());
  ASSERT_TRUE(finished());
  const auto seen = probes();
  EXPECT_EQ(seen[47], 1U);
  EXPECT_EQ(seen[48], 2U);
  // After the restart no port is announced: no health check is asked.
  EXPECT_EQ(health_calls().size(), 48U);
}

TEST_F(Supervisor, AHealthyEngineIsNeverRestarted) {
  endpoint().replace_for_testing({1, 4000});
  start(kQuick, scripted([](std::size_t) { return true; }, [](std::size_t) { return false; }));
  ASSERT_TRUE(wait_until([&] { return health_calls().size() >= 60; }));
  stop_engine_lifecycle(handle());
  ASSERT_TRUE(finished());
  EXPECT_EQ(endpoint().snapshot().generation, 1U);
  EXPECT_TRUE(probes().empty());
}

TEST_F(Supervisor, ARestartRetiresTheCurrentChildIfAny) {
  install_script();
  launch();
  ASSERT_EQ(testing::view(lifecycle()).current, 1U);
  // Child 0 ends by itself; its reader clears it as current.
  children_->push(0, testing::terminated());
  ASSERT_TRUE(wait_until([&] { return !testing::view(lifecycle()).current; }));
  // Not connectable twice (a restart with no current child), then
  // connectable but never healthy (a restart of child 1 after 24 cycles).
  // The third probe waits for the test, so nothing moves on meanwhile.
  auto gate = std::make_shared<testing::Gate>();
  start(SupervisorTimings{3s, 20s, 1ms},
        scripted([](std::size_t) { return false; },
                 [gate](std::size_t i) { return i < 2 ? false : (i > 2 || gate->wait()); }));
  // The fake counts a child as it starts it; the launcher makes it current
  // only once the start has returned.
  ASSERT_TRUE(wait_until(
      [&] { return children_->count() == 2 && testing::view(lifecycle()).current == 2U; }));
  EXPECT_TRUE(children_->kills().empty());
  gate->open();
  ASSERT_TRUE(wait_until([&] { return children_->count() == 3; }));
  EXPECT_EQ(children_->kills(), std::vector<std::size_t>{1});
}

TEST_F(Supervisor, StoppingEndsItPromptlyEvenMidPause) {
  start(SupervisorTimings{1s, 500ms, std::chrono::hours(1)},
        scripted([](std::size_t) { return true; }, [](std::size_t) { return false; }));
  ASSERT_TRUE(wait_until([&] { return probes().size() == 1; }));
  // The task is in its hour-long pause (or about to be).
  const auto before = std::chrono::steady_clock::now();
  stop_engine_lifecycle(handle());
  ASSERT_TRUE(finished());
  EXPECT_LT(std::chrono::steady_clock::now() - before, kHangBound);
  EXPECT_EQ(probes().size(), 1U);
}

// With the fake engine as the engine: the real health check and probe.
class SupervisorWithFake : public testing::FakeEngineAppTest {
 protected:
  ~SupervisorWithFake() override {
    stop_engine_lifecycle(app_->handle());
    if (done_.valid()) {
      EXPECT_EQ(done_.wait_for(kHangBound), std::future_status::ready);
    }
  }

  // The supervisor starts once the first child has announced its port, and
  // its health checks and probes get budgets only a hang outruns, so a loaded
  // machine changes no cycle's verdict. Its pause stays short: a restarted
  // child that has not announced its port within two cycles is restarted
  // again, up to the limit, so the tests count the first child's cycles and
  // accept the restarts after it.
  void start() {
    launch_engine(app_->handle(), sidecar_);
    ASSERT_TRUE(wait_until([&] { return sidecar_.endpoint().snapshot().port != 0; },
                           std::chrono::seconds(120)));
    done_ = std::async(std::launch::async, [this] {
      supervise_engine(app_->handle(), sidecar_, SupervisorTimings{kHangBound, 30s, 20ms});
    });
  }
  // Once a second child started, the first one was retired: its log, written
  // before each answer, is whole.
  bool restarted() {
    return wait_until([&] { return pids().size() >= 2; }, std::chrono::seconds(120));
  }
  std::size_t health_requests(pid_t pid) {
    std::size_t count = 0;
    for (const auto& entry : install_.request_log(pid)) {
      if (entry["url"] == "/api/health") ++count;
    }
    return count;
  }

  std::future<void> done_;
};

TEST_F(SupervisorWithFake, AHealthyEngineKeepsRunning) {
  start();
  const pid_t first = pids().at(0);
  ASSERT_TRUE(wait_until([&] { return health_requests(first) >= 10; }));
  EXPECT_EQ(pids().size(), 1U);
  EXPECT_EQ(sidecar_.endpoint().snapshot().generation, 1U);
}

TEST_F(SupervisorWithFake, OkFalseIsRestartedInTheTwentyFourthUnhealthyCycle) {
  install_.write_control(R"({"health":{"mode":"failAfter","count":3,"body":"{\"ok\":false}"}})");
  start();
  ASSERT_TRUE(restarted());
  EXPECT_EQ(health_requests(pids()[0]), 3U + 24U);
}

TEST_F(SupervisorWithFake, AClosedPortIsRestartedAfterTwoCycles) {
  install_.write_control(R"({"health":"close"})");
  start();
  ASSERT_TRUE(restarted());
  // Cycle 1 reached the server, which closed; cycle 2 found the port closed.
  EXPECT_EQ(health_requests(pids()[0]), 1U);
}

}  // namespace
}  // namespace vk::engine
