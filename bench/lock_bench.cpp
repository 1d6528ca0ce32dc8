// The lock rows: the FIFO mutex behind the store lock handing itself on to a
// line of waiting threads, beside std::mutex doing the same. Each round the
// rig holds the lock until every waiter has asked for it, then releases it and
// times how long the lock takes to pass through all of them, one at a time;
// the time per hand-off is that over the number of waiters, and a
// repetition's is that of its median round.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "benches.hpp"
#include "harness.hpp"
#include "platform/fifo_mutex.hpp"

namespace vk::bench {
namespace {

using Clock = std::chrono::steady_clock;

template <class Lock>
class HandoffRig {
 public:
  explicit HandoffRig(std::size_t waiters) : waiters_(waiters) {
    threads_.reserve(waiters);
    for (std::size_t i = 0; i < waiters; ++i) threads_.emplace_back([this] { waiter_loop(); });
  }
  ~HandoffRig() {
    stop_.store(true);
    round_.fetch_add(1);
    round_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  HandoffRig(const HandoffRig&) = delete;
  HandoffRig& operator=(const HandoffRig&) = delete;

  // Seconds per hand-off in one round.
  double round() {
    arrived_.store(0);
    done_.store(0);
    lock_.lock();
    round_.fetch_add(1);
    round_.notify_all();
    while (arrived_.load() < waiters_) std::this_thread::yield();
    // Every waiter has reached its lock call; give them time to fall asleep
    // in it, so that the round measures hand-offs to sleeping threads.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto start = Clock::now();
    lock_.unlock();
    for (std::size_t seen = done_.load(); seen < waiters_; seen = done_.load()) done_.wait(seen);
    const std::chrono::duration<double> took = Clock::now() - start;
    return took.count() / static_cast<double>(waiters_);
  }

 private:
  void waiter_loop() {
    std::uint64_t seen = 0;
    while (true) {
      round_.wait(seen);
      seen = round_.load();
      if (stop_.load()) return;
      arrived_.fetch_add(1);
      lock_.lock();
      lock_.unlock();
      if (done_.fetch_add(1) + 1 == waiters_) done_.notify_one();
    }
  }

  const std::size_t waiters_;
  Lock lock_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> arrived_{0};
  std::atomic<std::size_t> done_{0};
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A fixed number of rounds, not a time: each round sleeps 2 ms before it
// hands off, so rounds of a few microseconds' measured time would otherwise
// run by the hundred thousand to fill the minimum time. The repetition's time
// is the median round: a round is a few microseconds, and the mean of them
// moved by whole multiples whenever the scheduler delayed one round.
template <class Lock>
void register_handoff(const std::string& name, std::size_t waiters, std::size_t rounds) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [waiters, rounds](benchmark::State& state) {
                                 HandoffRig<Lock> rig(waiters);
                                 std::vector<double> times(rounds);
                                 for (auto _ : state) {
                                   for (double& time : times) time = rig.round();
                                   const auto middle = times.begin() + times.size() / 2;
                                   std::nth_element(times.begin(), middle, times.end());
                                   state.SetIterationTime(*middle);
                                 }
                               })
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

void register_lock_benchmarks(Registry& registry) {
  // Fewer rounds with more waiters: every round is that many hand-offs.
  for (const auto& [waiters, rounds] :
       {std::pair<std::size_t, std::size_t>{1, 200}, {16, 100}, {256, 20}}) {
    const std::string count = std::to_string(waiters);
    register_handoff<platform::FifoMutex>("fifo_mutex_handoff/" + count, waiters, rounds);
    register_handoff<std::mutex>("std_mutex_handoff/" + count, waiters, rounds);
    registry.rows.push_back({"store lock (FIFO mutex) hand-off to " + count +
                                 (waiters == 1 ? " waiter" : " waiters in turn"),
                             "std::mutex, the same hand-offs", "fifo_mutex_handoff/" + count,
                             "std_mutex_handoff/" + count, 2.0, false});
  }
}

}  // namespace vk::bench
