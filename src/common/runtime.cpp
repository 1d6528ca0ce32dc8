#include "common/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/fatal.hpp"

namespace vk {

namespace {

// One idle thread's own wake-up. Shared between the thread and the pool's
// list of idle threads, so that a wake-up sent after the pool's lock is
// released reaches a live condition variable even if the thread has left.
struct IdleWaiter {
  std::condition_variable wake;
  // Set, under the pool's lock, when a job was queued for this thread.
  bool woken = false;
};

}  // namespace

struct ElasticPool::Core {
  Core(Limits pool_limits, ThreadStarter starter)
      : limits(pool_limits), start_thread(std::move(starter)) {}

  void run_thread(const std::shared_ptr<Core>& self) VK_EXCLUDES(mutex);
  // Creates the thread first and counts it only once it exists; false when
  // it could not be created.
  [[nodiscard]] bool add_thread(const std::shared_ptr<Core>& self) VK_REQUIRES(mutex);
  void reap_exited() VK_REQUIRES(mutex);
  // Waits on `waiter` for a job, a stop or the idle timeout; false on the
  // timeout. The lock is held on return.
  bool wait_idle(const std::shared_ptr<IdleWaiter>& waiter) VK_REQUIRES(mutex);

  const Limits limits;
  const ThreadStarter start_thread;
  mutable Mutex mutex;
  std::condition_variable_any thread_left;
  // The idle threads, the one that became idle last at the back: it is woken
  // first, as its caches and its allocator's arena are the warmest, so a
  // stream of one command at a time stays on one thread instead of passing
  // through every resident thread in turn.
  std::vector<std::shared_ptr<IdleWaiter>> idle_waiters VK_GUARDED_BY(mutex);
  std::deque<Job> queue VK_GUARDED_BY(mutex);
  std::map<std::thread::id, std::thread> threads VK_GUARDED_BY(mutex);
  std::vector<std::thread::id> exited VK_GUARDED_BY(mutex);
  std::size_t live VK_GUARDED_BY(mutex) = 0;
  // Threads waiting for work, and those woken but not yet back under the
  // lock to take their job: more than `idle_waiters.size()`, since a woken
  // thread has already left that list yet will still take a queued job.
  std::size_t idle VK_GUARDED_BY(mutex) = 0;
  bool stopping VK_GUARDED_BY(mutex) = false;
  // Set once shutdown has waited: later jobs are refused.
  bool shut_down VK_GUARDED_BY(mutex) = false;
  // Threads still running a job when shutdown stopped waiting.
  std::size_t abandoned VK_GUARDED_BY(mutex) = 0;
};

ElasticPool::ElasticPool(Limits limits, ThreadStarter start_thread)
    : core_(std::make_shared<Core>(limits, std::move(start_thread))) {
  check_invariant(limits.max_threads >= 1 && limits.resident_threads <= limits.max_threads,
                  "thread pool limits are inconsistent");
}

ElasticPool::~ElasticPool() { shutdown(); }

void ElasticPool::shutdown() {
  Core& core = *core_;
  std::map<std::thread::id, std::thread> threads;
  std::size_t left_running = 0;
  {
    MutexLock lock(core.mutex);
    if (core.shut_down) return;
    core.stopping = true;
    for (const auto& waiter : core.idle_waiters) waiter->wake.notify_one();
    const auto deadline = std::chrono::steady_clock::now() + core.limits.shutdown_bound;
    while (core.live != 0) {
      if (core.thread_left.wait_until(core.mutex, deadline) == std::cv_status::timeout) break;
    }
    core.shut_down = true;
    left_running = core.live;
    core.abandoned = left_running;
    threads.swap(core.threads);
    // Those that have left are joined below; the rest are detached.
    for (const auto& id : core.exited) {
      if (auto found = threads.find(id); found != threads.end()) found->second.join();
      threads.erase(id);
    }
    core.exited.clear();
  }
  if (left_running == 0) {
    for (auto& [id, thread] : threads) thread.join();
    return;
  }
  for (auto& [id, thread] : threads) thread.detach();
  std::fprintf(stderr,
               "runtime: shutdown waited %lld ms and left %zu thread(s) running a job that has "
               "not ended\n",
               static_cast<long long>(core.limits.shutdown_bound.count()), left_running);
}

void ElasticPool::submit(Job job) {
  Core& core = *core_;
  Job refused;
  std::shared_ptr<IdleWaiter> to_wake;
  {
    MutexLock lock(core.mutex);
    if (core.shut_down || (core.stopping && core.live == 0)) {
      // A job the shutdown abandoned (still running) may still hand work
      // over, even while this pool's own shutdown is still waiting and its
      // last thread has just left: it is refused, never queued for threads
      // that are gone.
      refused = std::move(job);
    } else {
      core.reap_exited();
      core.queue.push_back(std::move(job));
      // Every queued job must find a thread: a job waiting behind busy
      // threads could wait for as long as those threads stay blocked. So one
      // that gets no thread of its own is refused rather than left in the
      // queue.
      if (core.queue.size() > core.idle && core.live < core.limits.max_threads) {
        if (!core.add_thread(core_)) {
          refused = std::move(core.queue.back());
          core.queue.pop_back();
        }
      } else if (!core.idle_waiters.empty()) {
        to_wake = std::move(core.idle_waiters.back());
        core.idle_waiters.pop_back();
        to_wake->woken = true;
      }
    }
  }
  // Woken once the lock is released: notified under it, the idle thread
  // would wake only to wait again for the lock this thread still holds.
  if (to_wake) to_wake->wake.notify_one();
  if (refused) refused(unexpected(RuntimeRefusal{kNoThreadMessage}));
}

std::size_t ElasticPool::thread_count() const {
  MutexLock lock(core_->mutex);
  return core_->live;
}

std::size_t ElasticPool::abandoned_threads() const {
  MutexLock lock(core_->mutex);
  return core_->abandoned;
}

bool ElasticPool::Core::add_thread(const std::shared_ptr<Core>& self) {
  // The new thread waits for the mutex this thread holds, so it is counted
  // before it can look at the count, and never counted if it does not exist.
  std::thread thread;
  try {
    UniqueFunction<void()> body = [self] { self->run_thread(self); };
    thread = start_thread ? start_thread(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  if (!thread.joinable()) return false;
  ++live;
  const auto id = thread.get_id();
  threads.emplace(id, std::move(thread));
  return true;
}

void ElasticPool::Core::reap_exited() {
  for (const auto& id : exited) {
    auto found = threads.find(id);
    if (found == threads.end()) continue;
    found->second.join();
    threads.erase(found);
  }
  exited.clear();
}

bool ElasticPool::Core::wait_idle(const std::shared_ptr<IdleWaiter>& waiter) {
  ++idle;
  waiter->woken = false;
  idle_waiters.push_back(waiter);
  // A condition variable of the plain mutex itself: one of any lockable keeps
  // an inner mutex that every wake-up took once more, a futex call and
  // often a sleep more per job.
  std::unique_lock<std::mutex> native(mutex.native(), std::adopt_lock);
  const bool woken = waiter->wake.wait_for(
      native, limits.idle_timeout,
      [this, &waiter]() VK_NO_THREAD_SAFETY_ANALYSIS { return waiter->woken || stopping; });
  native.release();
  if (!waiter->woken) {
    // Timed out or stopping: no longer idle for the next job.
    if (auto found = std::find(idle_waiters.begin(), idle_waiters.end(), waiter);
        found != idle_waiters.end()) {
      idle_waiters.erase(found);
    }
  }
  --idle;
  return woken;
}

void ElasticPool::Core::run_thread(const std::shared_ptr<Core>& /*self*/) {
  const auto waiter = std::make_shared<IdleWaiter>();
  mutex.lock();
  for (;;) {
    bool timed_out = false;
    while (queue.empty() && !stopping && !timed_out) timed_out = !wait_idle(waiter);
    if (queue.empty()) {
      if (stopping || live > limits.resident_threads) break;
      continue;
    }
    auto job = std::move(queue.front());
    queue.pop_front();
    mutex.unlock();
    try {
      job(JobStart());
    } catch (...) {
      // The job's own state (and any responder in it) is released below; the
      // thread stays useful for the next job.
    }
    job = Job();
    mutex.lock();
  }
  --live;
  exited.push_back(std::this_thread::get_id());
  thread_left.notify_all();
  mutex.unlock();
}

Runtime::Limits Runtime::default_limits() {
  const std::size_t cores = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return Limits{cores, 1024, 512, std::chrono::seconds(10)};
}

Runtime::Runtime(const Limits& limits)
    : shutdown_bound_(limits.shutdown_bound),
      blocking_(
          ElasticPool::Limits{0, limits.blocking_max, limits.idle_timeout, limits.shutdown_bound},
          limits.start_thread),
      workers_(ElasticPool::Limits{limits.worker_resident, limits.worker_max, limits.idle_timeout,
                                   limits.shutdown_bound},
               limits.start_thread) {}

void Runtime::spawn(UniqueFunction<void()> task) {
  workers_.submit([task = std::move(task)](JobStart start) mutable {
    if (start) task();
  });
}

}  // namespace vk
