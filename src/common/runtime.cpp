#include "common/runtime.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "common/fatal.hpp"

namespace vk {

struct ElasticPool::Core {
  Core(Limits pool_limits, ThreadStarter starter)
      : limits(pool_limits), start_thread(std::move(starter)) {}

  void run_thread(const std::shared_ptr<Core>& self) VK_EXCLUDES(mutex);
  // Creates the thread first and counts it only once it exists; false when
  // it could not be created.
  [[nodiscard]] bool add_thread(const std::shared_ptr<Core>& self) VK_REQUIRES(mutex);
  void reap_exited() VK_REQUIRES(mutex);

  const Limits limits;
  const ThreadStarter start_thread;
  mutable Mutex mutex;
  std::condition_variable_any work_ready;
  std::condition_variable_any thread_left;
  std::deque<Job> queue VK_GUARDED_BY(mutex);
  std::map<std::thread::id, std::thread> threads VK_GUARDED_BY(mutex);
  std::vector<std::thread::id> exited VK_GUARDED_BY(mutex);
  std::size_t live VK_GUARDED_BY(mutex) = 0;
  std::size_t idle VK_GUARDED_BY(mutex) = 0;
  bool stopping VK_GUARDED_BY(mutex) = false;
  // Set once shutdown has waited: later jobs are refused.
  bool shut_down VK_GUARDED_BY(mutex) = false;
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
    core.work_ready.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + core.limits.shutdown_bound;
    while (core.live != 0) {
      if (core.thread_left.wait_until(core.mutex, deadline) == std::cv_status::timeout) break;
    }
    core.shut_down = true;
    left_running = core.live;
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
  bool wake_idle = false;
  {
    MutexLock lock(core.mutex);
    if (core.shut_down) {
      // A job the shutdown abandoned (still running) may still hand work
      // over: it is refused, never queued for threads that are gone.
      refused = std::move(job);
    } else {
      check_invariant(!(core.stopping && core.live == 0), "job submitted to a stopped thread pool");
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
      } else {
        wake_idle = true;
      }
    }
  }
  // Woken once the lock is released: notified under it, the idle thread
  // would wake only to wait again for the lock this thread still holds.
  if (wake_idle) core.work_ready.notify_one();
  if (refused) refused(unexpected(RuntimeRefusal{kNoThreadMessage}));
}

std::size_t ElasticPool::thread_count() const {
  MutexLock lock(core_->mutex);
  return core_->live;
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

void ElasticPool::Core::run_thread(const std::shared_ptr<Core>& /*self*/) {
  mutex.lock();
  for (;;) {
    bool timed_out = false;
    while (queue.empty() && !stopping && !timed_out) {
      ++idle;
      timed_out = !work_ready.wait_for(
          mutex, limits.idle_timeout,
          [this]() VK_NO_THREAD_SAFETY_ANALYSIS { return !queue.empty() || stopping; });
      --idle;
    }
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

Runtime::Runtime(Limits limits)
    : blocking_(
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
