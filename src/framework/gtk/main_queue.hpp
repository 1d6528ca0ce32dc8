#pragma once
// The back end's main-thread queue: tasks run in the order posted, from one
// idle source on GLib's default main context; each round of the loop runs
// the tasks queued before it, so that the window system's events are never
// left behind tasks that go on queueing more. Shared (shared_ptr) with every
// responder still out, so an answer that comes after the back end is gone
// finds a closed queue rather than a dangling one.
//
// Threads: `post` and `close` from any thread, never waiting for a task;
// `drain` on the main thread.
#include <deque>
#include <memory>
#include <mutex>

#include "common/unique_function.hpp"

namespace vk::framework::gtk {

class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  // Queues `task`; false once closed (the task dropped).
  bool post(UniqueFunction<void()> task);
  // Runs what is queued now, and what those tasks queue, until none is left.
  void drain();
  // Drops what is queued; every later post is refused.
  void close();

 private:
  static int on_idle(void* data);

  std::mutex mutex_;
  std::deque<UniqueFunction<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

}  // namespace vk::framework::gtk
