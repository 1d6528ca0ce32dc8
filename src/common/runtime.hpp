#pragma once
// The shared asynchronous runtime: a pool of workers for command tasks and a
// separate pool for blocking work (credential-store access, key probes, key
// derivation, waits on outside programs).
//
// Tasks are plain threads that block while they wait for a lock. That is sound
// only because a blocked task never delays an unrelated one: both pools start
// a new thread whenever a job is queued and no idle thread is left to take it,
// up to a generous cap, and threads beyond the resident count leave again once
// they have been idle for a while. A task that holds the state lock or the
// store lock waits only for the blocking pool, never for another worker job.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"

namespace vk {

// Why the runtime did not run a job: it needed a thread for it and could not
// start one (the system refused to create it).
struct RuntimeRefusal {
  std::string_view message;
};
inline constexpr std::string_view kNoThreadMessage = "the runtime could not start a thread";

// What a job is told when its turn comes: nothing (it runs), or why it never
// will run.
using JobStart = Expected<void, RuntimeRefusal>;

// Starts a thread running `body`, or throws std::system_error as std::thread
// does. Empty means std::thread; tests pass one that fails.
using ThreadStarter = std::function<std::thread(UniqueFunction<void()> body)>;

// A pool whose thread count follows demand. Jobs run in submission order as
// threads become free; a job that throws is dropped (whatever it owned is
// destroyed, so a responder it held still answers). Thread-safe.
class ElasticPool {
 public:
  struct Limits {
    std::size_t resident_threads;  // kept even when idle
    std::size_t max_threads;       // never more at once
    std::chrono::milliseconds idle_timeout;
    // How long destruction waits for the jobs still running.
    std::chrono::milliseconds shutdown_bound = std::chrono::seconds(30);
  };
  using Job = UniqueFunction<void(JobStart)>;

  explicit ElasticPool(Limits limits, ThreadStarter start_thread = {});
  // Lets every job already queued run, and waits for the threads up to the
  // shutdown bound. Threads still busy then (a job that never ends) are left
  // running, detached, and named on standard error; they share nothing with
  // the destroyed pool but the state they co-own, so they end safely whenever
  // their job does.
  ~ElasticPool();
  // What destruction does, earlier: the pool object stays valid, and a job
  // submitted afterwards is refused (called at once with the refusal).
  // Idempotent; any thread but the pool's own.
  void shutdown();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  // Queues the job, starting a thread for it when no idle one is left. When
  // that thread cannot be started, the job is called at once, on this thread,
  // with the refusal instead of being queued: it never waits behind threads
  // that may stay busy.
  void submit(Job job);

  // Threads that exist now (for tests and benchmarks).
  [[nodiscard]] std::size_t thread_count() const;
  // The threads the shutdown left running (0 before it), which may still be
  // running: whoever ends the process must not tear down what they may use.
  [[nodiscard]] std::size_t abandoned_threads() const;

 private:
  // What the pool shares with its threads, which may outlive it.
  struct Core;
  std::shared_ptr<Core> core_;
};

// The outcome of a blocking job that did not hand back a result. Each caller
// maps it to the error its command names.
struct BlockingLost {
  // Threw: the job threw. Refused: no thread could be started for it.
  // TimedOut: the wait for it passed its bound; the job goes on running on
  // its own and whatever it returns is dropped.
  enum class Reason { Threw, Refused, TimedOut };
  Reason reason = Reason::Threw;
};

class Runtime {
 public:
  struct Limits {
    std::size_t worker_resident;
    std::size_t worker_max;
    std::size_t blocking_max;
    std::chrono::milliseconds idle_timeout;
    ThreadStarter start_thread = {};
    // How long destruction waits for each pool (see ElasticPool).
    std::chrono::milliseconds shutdown_bound = std::chrono::seconds(30);
  };
  static Limits default_limits();

  Runtime() : Runtime(default_limits()) {}
  explicit Runtime(const Limits& limits);
  // Waits for every spawned task, then for every blocking job, each pool at
  // most the shutdown bound (see ElasticPool).
  ~Runtime() = default;
  // The destruction's waits, earlier (workers first, then blocking jobs),
  // leaving the object valid for the tasks it abandoned: what they submit
  // later is refused. Idempotent.
  void shutdown() {
    workers_.shutdown();
    blocking_.shutdown();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task on the worker pool and keeps no handle: nothing waits for it
  // and nothing cancels it. When no thread can be started for it, the task
  // is destroyed unrun (whatever it owns is released, so a responder in it
  // still answers).
  void spawn(UniqueFunction<void()> task);
  // The same for a task that answers a refusal itself: it is called with the
  // refusal, at once and on this thread, instead of running.
  void spawn(UniqueFunction<void(JobStart)> task) { workers_.submit(std::move(task)); }

  // Runs `job` on the blocking pool and waits for its result at most
  // `bound`; a job that throws, for which no thread can be started, or that
  // has not finished within the bound gives BlockingLost. A job left behind
  // by its bound runs on and is dropped when it ends, so it must own what it
  // uses (capture by value, never a reference to the caller's frame). Call
  // it from a task, never from the blocking pool itself.
  template <class F>
  [[nodiscard]] auto run_blocking(std::chrono::milliseconds bound, F&& job)
      -> Expected<std::invoke_result_t<std::decay_t<F>&>, BlockingLost>;

  [[nodiscard]] std::size_t worker_threads() const { return workers_.thread_count(); }
  // The threads the shutdown left running, of both pools (see ElasticPool),
  // and those counted with count_abandoned.
  [[nodiscard]] std::size_t abandoned_threads() const {
    return workers_.abandoned_threads() + blocking_.abandoned_threads() + abandoned_elsewhere_;
  }
  // How long the shutdown waits for each pool; what else ends with the
  // application waits no longer for its own threads. Any thread.
  [[nodiscard]] std::chrono::milliseconds shutdown_bound() const { return shutdown_bound_; }
  // Counts threads of the application's own, outside the pools, that its end
  // left running (a window back end's), so that abandoned_threads tells
  // whoever ends the process. Any thread.
  void count_abandoned(std::size_t threads) { abandoned_elsewhere_ += threads; }
  [[nodiscard]] std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  const std::chrono::milliseconds shutdown_bound_;
  std::atomic<std::size_t> abandoned_elsewhere_{0};
  // Destroyed in reverse order: the workers drain first, since their tasks may
  // still hand jobs to the blocking pool.
  ElasticPool blocking_;
  ElasticPool workers_;
};

template <class F>
auto Runtime::run_blocking(std::chrono::milliseconds bound, F&& job)
    -> Expected<std::invoke_result_t<std::decay_t<F>&>, BlockingLost> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Outcome = Expected<R, BlockingLost>;
  struct Slot {
    Mutex mutex;
    std::condition_variable_any done;
    std::optional<Outcome> outcome VK_GUARDED_BY(mutex);
  };
  auto slot = std::make_shared<Slot>();
  blocking_.submit([slot, job = std::forward<F>(job)](JobStart start) mutable {
    std::optional<Outcome> result;
    if (!start) {
      result.emplace(unexpected(BlockingLost{BlockingLost::Reason::Refused}));
    } else {
      try {
        if constexpr (std::is_void_v<R>) {
          job();
          result.emplace();
        } else {
          result.emplace(job());
        }
      } catch (...) {
        result.emplace(unexpected(BlockingLost{BlockingLost::Reason::Threw}));
      }
    }
    MutexLock lock(slot->mutex);
    slot->outcome = std::move(result);
    slot->done.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + bound;
  MutexLock lock(slot->mutex);
  while (!slot->outcome) {
    if (slot->done.wait_until(slot->mutex, deadline) == std::cv_status::timeout && !slot->outcome)
      return unexpected(BlockingLost{BlockingLost::Reason::TimedOut});
  }
  return std::move(*slot->outcome);
}

}  // namespace vk
