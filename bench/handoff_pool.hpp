#pragma once
// The least a hand-off to another thread and back can be: one worker thread
// behind a mutex, a condition variable and a queue, the caller waiting for
// the result with a future. Floors of operations that every command must run
// on a runtime worker are their bare work submitted here.
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace vk::bench {

class HandoffPool {
 public:
  HandoffPool() : worker_([this] { run(); }) {}
  ~HandoffPool() {
    {
      std::lock_guard hold(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }
  HandoffPool(const HandoffPool&) = delete;
  HandoffPool& operator=(const HandoffPool&) = delete;

  // Runs `work` on the worker and waits for it; any thread.
  template <class Work>
  void run_there(Work&& work) {
    std::packaged_task<void()> task(std::forward<Work>(work));
    std::future<void> done = task.get_future();
    {
      std::lock_guard hold(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
    done.get();
  }

 private:
  void run() {
    std::unique_lock hold(mutex_);
    for (;;) {
      wake_.wait(hold, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;
      std::packaged_task<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      hold.unlock();
      task();
      hold.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace vk::bench
