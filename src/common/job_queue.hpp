#pragma once
// A queue of jobs run in the order submitted by at most a fixed number of
// runners on the runtime's worker pool. Commands that would only wait for the
// same lock wait here instead, as queued jobs rather than one blocked thread
// each, and a queue closed for the exit tells the jobs that never began.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>

#include "common/mutex.hpp"
#include "common/runtime.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"

namespace vk {

// What a job still queued when the queue closes is told instead of running.
inline constexpr std::string_view kQueueClosedMessage = "the queue has closed for the exit";

// Jobs start in the order submitted, at most `width` at once; no thread is
// kept while nothing is queued. Thread-safe.
class JobQueue {
 public:
  // Called once: with nothing to run it, or with a refusal (the runtime has
  // no thread for it, or the queue has closed), in which case it must answer
  // its command's failure value and do nothing else. A job that throws is
  // dropped and the queue goes on; whatever it owns is destroyed, so a
  // responder it still holds answers as unanswered responders do.
  using Job = UniqueFunction<void(JobStart)>;

  // `width` (at least 1) runners at most; 1 runs the jobs one at a time.
  explicit JobQueue(std::size_t width = 1);

  // Queues the job and, when fewer than `width` runners are at work, starts
  // one on `runtime`. A runner the runtime refuses calls every job queued
  // with the refusal, at once and on this thread; so does a closed queue with
  // `job`. The runners own what they use: a job they run may outlive the
  // queue (abandoned at exit).
  void submit(Runtime& runtime, Job job);

  // Takes no more jobs: every job still waiting for its turn is called with
  // a refusal (kQueueClosedMessage), at once and on this thread, and so is
  // every job submitted later. Jobs already running run on. For the exit,
  // which must not wait behind work that does not end, nor leave a command
  // queued behind it unanswered. Idempotent.
  void close();

  // Closes the queue (as close() does) once `exit` is asked for, on the
  // thread that asks, or at once when it already was: no job still queued
  // begins after the exit is asked for, even while the main thread has yet
  // to reach the exit sequence. Call once, before the queue is shared.
  void close_when_requested(const std::stop_token& exit);

  // Runners at work now (for tests).
  [[nodiscard]] std::size_t runners() const;

 private:
  struct Core {
    explicit Core(std::size_t queue_width) : width(queue_width) {}
    const std::size_t width;
    mutable Mutex mutex;
    std::deque<Job> jobs VK_GUARDED_BY(mutex);
    std::size_t running VK_GUARDED_BY(mutex) = 0;
    bool closed VK_GUARDED_BY(mutex) = false;
  };
  struct CloseOnStop {
    std::shared_ptr<Core> core;
    void operator()() const noexcept { close_core(*core); }
  };
  static void drain(Core& core, const JobStart& start);
  static void close_core(Core& core) noexcept;
  const std::shared_ptr<Core> core_;
  // Declared last so that it goes first: a close under way on another thread
  // ends before the rest of the queue goes.
  std::optional<std::stop_callback<CloseOnStop>> close_on_stop_;
};

}  // namespace vk
