#include "common/runtime.hpp"

#include <algorithm>
#include <system_error>

#include "common/fatal.hpp"

namespace vk {

ElasticPool::ElasticPool(Limits limits, ThreadStarter start_thread)
    : limits_(limits), start_thread_(std::move(start_thread)) {
  check_invariant(limits_.max_threads >= 1 && limits_.resident_threads <= limits_.max_threads,
                  "thread pool limits are inconsistent");
}

ElasticPool::~ElasticPool() {
  std::map<std::thread::id, std::thread> threads;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    work_ready_.notify_all();
    while (live_ != 0) thread_left_.wait(mutex_);
    threads.swap(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

void ElasticPool::submit(Job job) {
  Job refused;
  {
    MutexLock lock(mutex_);
    check_invariant(!(stopping_ && live_ == 0), "job submitted to a stopped thread pool");
    reap_exited();
    queue_.push_back(std::move(job));
    // Every queued job must find a thread: a job waiting behind busy threads
    // could wait for as long as those threads stay blocked. So one that gets
    // no thread of its own is refused rather than left in the queue.
    if (queue_.size() > idle_ && live_ < limits_.max_threads) {
      if (!start_thread()) {
        refused = std::move(queue_.back());
        queue_.pop_back();
      }
    } else {
      work_ready_.notify_one();
    }
  }
  if (refused) refused(unexpected(RuntimeRefusal{kNoThreadMessage}));
}

std::size_t ElasticPool::thread_count() const {
  MutexLock lock(mutex_);
  return live_;
}

bool ElasticPool::start_thread() {
  // The new thread waits for the mutex this thread holds, so it is counted
  // before it can look at the count, and never counted if it does not exist.
  std::thread thread;
  try {
    UniqueFunction<void()> body = [this] { run_thread(); };
    thread = start_thread_ ? start_thread_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  if (!thread.joinable()) return false;
  ++live_;
  const auto id = thread.get_id();
  threads_.emplace(id, std::move(thread));
  return true;
}

void ElasticPool::reap_exited() {
  for (const auto& id : exited_) {
    auto found = threads_.find(id);
    if (found == threads_.end()) continue;
    found->second.join();
    threads_.erase(found);
  }
  exited_.clear();
}

void ElasticPool::run_thread() {
  mutex_.lock();
  for (;;) {
    bool timed_out = false;
    while (queue_.empty() && !stopping_ && !timed_out) {
      ++idle_;
      timed_out = !work_ready_.wait_for(
          mutex_, limits_.idle_timeout,
          [this]() VK_NO_THREAD_SAFETY_ANALYSIS { return !queue_.empty() || stopping_; });
      --idle_;
    }
    if (queue_.empty()) {
      if (stopping_ || live_ > limits_.resident_threads) break;
      continue;
    }
    auto job = std::move(queue_.front());
    queue_.pop_front();
    mutex_.unlock();
    try {
      job(JobStart());
    } catch (...) {
      // The job's own state (and any responder in it) is released below; the
      // thread stays useful for the next job.
    }
    job = Job();
    mutex_.lock();
  }
  --live_;
  exited_.push_back(std::this_thread::get_id());
  thread_left_.notify_all();
  mutex_.unlock();
}

Runtime::Limits Runtime::default_limits() {
  const std::size_t cores = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  return Limits{cores, 1024, 512, std::chrono::seconds(10)};
}

Runtime::Runtime(Limits limits)
    : blocking_(ElasticPool::Limits{0, limits.blocking_max, limits.idle_timeout},
                limits.start_thread),
      workers_(ElasticPool::Limits{limits.worker_resident, limits.worker_max, limits.idle_timeout},
               limits.start_thread) {}

void Runtime::spawn(UniqueFunction<void()> task) {
  workers_.submit([task = std::move(task)](JobStart start) mutable {
    if (start) task();
  });
}

}  // namespace vk
