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
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"

namespace vk {

// A pool whose thread count follows demand. Jobs run in submission order as
// threads become free; a job that throws is dropped (whatever it owned is
// destroyed, so a responder it held still answers). Thread-safe.
class ElasticPool {
 public:
  struct Limits {
    std::size_t resident_threads;  // kept even when idle
    std::size_t max_threads;       // never more at once
    std::chrono::milliseconds idle_timeout;
  };

  explicit ElasticPool(Limits limits);
  // Runs every job already queued, then joins the threads. A job that never
  // ends keeps the destructor waiting.
  ~ElasticPool();
  ElasticPool(const ElasticPool&) = delete;
  ElasticPool& operator=(const ElasticPool&) = delete;

  void submit(UniqueFunction<void()> job) VK_EXCLUDES(mutex_);

  // Observers for tests and benchmarks.
  [[nodiscard]] std::size_t thread_count() const VK_EXCLUDES(mutex_);

 private:
  void run_thread() VK_EXCLUDES(mutex_);
  void start_thread() VK_REQUIRES(mutex_);
  void reap_exited() VK_REQUIRES(mutex_);

  const Limits limits_;
  mutable Mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable_any thread_left_;
  std::deque<UniqueFunction<void()>> queue_ VK_GUARDED_BY(mutex_);
  std::map<std::thread::id, std::thread> threads_ VK_GUARDED_BY(mutex_);
  std::vector<std::thread::id> exited_ VK_GUARDED_BY(mutex_);
  std::size_t live_ VK_GUARDED_BY(mutex_) = 0;
  std::size_t idle_ VK_GUARDED_BY(mutex_) = 0;
  bool stopping_ VK_GUARDED_BY(mutex_) = false;
};

// The outcome of a blocking job that threw instead of returning. Each caller
// maps it to the error its command names.
struct BlockingLost {};

class Runtime {
 public:
  struct Limits {
    std::size_t worker_resident;
    std::size_t worker_max;
    std::size_t blocking_max;
    std::chrono::milliseconds idle_timeout;
  };
  static Limits default_limits();

  Runtime() : Runtime(default_limits()) {}
  explicit Runtime(Limits limits);
  // Waits for every spawned task, then for every blocking job.
  ~Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task on the worker pool and keeps no handle: nothing waits for it
  // and nothing cancels it.
  void spawn(UniqueFunction<void()> task) { workers_.submit(std::move(task)); }

  // Runs `job` on the blocking pool and waits for its result; a job that
  // throws gives BlockingLost. Call it from a task, never from the blocking
  // pool itself.
  template <class F>
  [[nodiscard]] auto run_blocking(F&& job)
      -> Expected<std::invoke_result_t<std::decay_t<F>&>, BlockingLost>;

  [[nodiscard]] std::size_t worker_threads() const { return workers_.thread_count(); }
  [[nodiscard]] std::size_t blocking_threads() const { return blocking_.thread_count(); }

 private:
  // Destroyed in reverse order: the workers drain first, since their tasks may
  // still hand jobs to the blocking pool.
  ElasticPool blocking_;
  ElasticPool workers_;
};

template <class F>
auto Runtime::run_blocking(F&& job)
    -> Expected<std::invoke_result_t<std::decay_t<F>&>, BlockingLost> {
  using R = std::invoke_result_t<std::decay_t<F>&>;
  using Outcome = Expected<R, BlockingLost>;
  struct Slot {
    Mutex mutex;
    std::condition_variable_any done;
    std::optional<Outcome> outcome VK_GUARDED_BY(mutex);
  };
  auto slot = std::make_shared<Slot>();
  blocking_.submit([slot, job = std::forward<F>(job)]() mutable {
    std::optional<Outcome> result;
    try {
      if constexpr (std::is_void_v<R>) {
        job();
        result.emplace();
      } else {
        result.emplace(job());
      }
    } catch (...) {
      result.emplace(unexpected(BlockingLost{}));
    }
    MutexLock lock(slot->mutex);
    slot->outcome = std::move(result);
    slot->done.notify_all();
  });
  MutexLock lock(slot->mutex);
  while (!slot->outcome) slot->done.wait(slot->mutex);
  return std::move(*slot->outcome);
}

}  // namespace vk
