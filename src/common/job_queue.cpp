#include "common/job_queue.hpp"

#include <utility>

#include "common/fatal.hpp"

namespace vk {
namespace {

// Calls a job, keeping what it throws from the caller: the jobs behind it
// must still be run or told.
void call_job(JobQueue::Job& job, const JobStart& start) noexcept {
  try {
    job(start);
  } catch (...) {
    // Dropped: each command answers for itself, and one whose answering
    // threw answers, when destroyed, as an unanswered responder does.
  }
}

}  // namespace

JobQueue::JobQueue(std::size_t width) : core_(std::make_shared<Core>(width)) {
  check_invariant(width >= 1, "a job queue needs at least one runner");
}

void JobQueue::submit(Runtime& runtime, Job job) {
  bool closed = false;
  {
    MutexLock hold(core_->mutex);
    closed = core_->closed;
    if (!closed) {
      core_->jobs.push_back(std::move(job));
      // With every runner at work, the job waits for the first to be free.
      if (core_->running >= core_->width) return;
      ++core_->running;
    }
  }
  if (closed) {
    call_job(job, unexpected(RuntimeRefusal{kQueueClosedMessage}));
    return;
  }
  runtime.spawn([core = core_](JobStart start) { drain(*core, start); });
}

void JobQueue::close() { close_core(*core_); }

void JobQueue::close_when_requested(const std::stop_token& exit) {
  close_on_stop_.emplace(exit, CloseOnStop{core_});
}

void JobQueue::close_core(Core& core) noexcept {
  std::deque<Job> waiting;
  {
    MutexLock hold(core.mutex);
    core.closed = true;
    waiting.swap(core.jobs);
  }
  for (Job& job : waiting) call_job(job, unexpected(RuntimeRefusal{kQueueClosedMessage}));
}

std::size_t JobQueue::runners() const {
  MutexLock hold(core_->mutex);
  return core_->running;
}

void JobQueue::drain(Core& core, const JobStart& start) {
  for (;;) {
    Job job;
    {
      MutexLock hold(core.mutex);
      if (core.jobs.empty()) {
        --core.running;
        return;
      }
      job = std::move(core.jobs.front());
      core.jobs.pop_front();
    }
    call_job(job, start);
  }
}

}  // namespace vk
