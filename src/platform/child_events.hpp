#pragma once
// What both back ends of child processes share: the queue between a child's
// watching thread and its event stream, the routing of a pipe's lines into
// it, the state a child's handle, stream and thread share, the start and the
// end of the watching thread, the stream itself, and the checks of a command
// before anything is started. Internal to the platform layer.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "platform/child_process.hpp"
#include "platform/line_splitter.hpp"
#include "platform/os_handle.hpp"

namespace vk::platform::detail {

// Bytes a watching thread reads at a time, and at most what it reads from each
// pipe after the child has exited: all the child itself can have left there
// (the largest pipe buffer by default), while a grandchild that keeps writing
// cannot hold the report back.
inline constexpr std::size_t kChildReadChunk = 64 * 1024;
inline constexpr std::size_t kChildFinalDrainLimit = 1024 * 1024;

// The events of one child on their way from its watching thread (the one
// producer) to its stream (the one consumer). Thread-safe.
class ChildEventQueue {
 public:
  // Waits while the consumer is a budget behind, so a consumer that falls
  // behind slows the child down instead of growing our memory; drops the
  // event once the consumer is gone.
  void push(ChildEvent event) VK_EXCLUDES(mutex_);
  // Queues the termination report, past the budget (the last event never
  // waits for room), and ends the stream.
  void terminate(ExitStatus status) VK_EXCLUDES(mutex_);
  // The consumer is gone: what is queued is discarded and later events are
  // dropped. True when the report had been queued already.
  bool drop_consumer() VK_EXCLUDES(mutex_);

  [[nodiscard]] std::optional<ChildEvent> next() VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<std::optional<ChildEvent>, StreamTimedOut> next_until(
      std::chrono::steady_clock::time_point deadline) VK_EXCLUDES(mutex_);

 private:
  std::optional<ChildEvent> pop_locked() VK_REQUIRES(mutex_);

  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChildEvent> queue_ VK_GUARDED_BY(mutex_);
  std::size_t queued_bytes_ VK_GUARDED_BY(mutex_) = 0;
  bool terminated_ VK_GUARDED_BY(mutex_) = false;     // the report is queued
  bool consumer_gone_ VK_GUARDED_BY(mutex_) = false;  // the stream was dropped
};

// One of a child's output pipes as lines in its queue: standard output's as
// StdoutLine, standard error's as StderrLine, each cut to kMaxChildLine as
// LineSplitter does. Used by the watching thread alone; `events` outlives it.
class ChildOutputLines {
 public:
  ChildOutputLines(ChildEventQueue& events, bool is_stderr)
      : events_(events), lines_(kMaxChildLine), is_stderr_(is_stderr) {}

  // Queues every line `bytes` completes; waits as ChildEventQueue::push does.
  void feed(std::string_view bytes);
  // The pipe has ended: queues its last line when it had no "\n".
  void finish();
  // Queues the report of a failed read, naming the pipe, followed by
  // `cause`.
  void report_read_failure(std::string_view cause);

 private:
  void queue_line(std::string line);

  ChildEventQueue& events_;
  LineSplitter lines_;
  std::vector<std::string> completed_;
  bool is_stderr_;
};

// The stream of a real child: reads its queue and owns its watching thread.
// Dropping it never waits for the child: the thread is joined when it has
// queued the report (it then only closes handles), detached otherwise.
class ProcessEventStream final : public ChildEventStream {
 public:
  ProcessEventStream(std::shared_ptr<ChildEventQueue> queue, std::thread thread)
      : queue_(std::move(queue)), thread_(std::move(thread)) {}
  ProcessEventStream(const ProcessEventStream&) = delete;
  ProcessEventStream& operator=(const ProcessEventStream&) = delete;
  ~ProcessEventStream() override;

  std::optional<ChildEvent> next() override { return queue_->next(); }
  Expected<std::optional<ChildEvent>, StreamTimedOut> next_until(
      std::chrono::steady_clock::time_point deadline) override {
    return queue_->next_until(deadline);
  }

 private:
  std::shared_ptr<ChildEventQueue> queue_;
  std::thread thread_;
};

// What a child's handle, stream and watching thread share. The process's own
// handle (a pidfd on Linux, the process handle on Windows) is fixed at start
// and closed with the last of the three, so it never names another process.
struct ChildState {
  ChildState(ProcessId child_id, OsHandle child_process)
      : id(child_id), process(std::move(child_process)) {}

  const ProcessId id;
  const OsHandle process;
  ChildEventQueue events;
};

// What each back end's watching thread shares: the child's state, the write
// end of its standard input, and the end of the thread's run.
class ChildWatcher {
 protected:
  ChildWatcher(std::shared_ptr<ChildState> state, OsHandle stdin_write)
      : state_(std::move(state)), stdin_(std::move(stdin_write)) {}

  void queue(ChildEvent event) { state_->events.push(std::move(event)); }

  // Once the child has exited and its pipes are drained: closes its standard
  // input, queues each pipe's last line and then the report, which ends the
  // stream.
  void report_exit(ChildOutputLines& out, ChildOutputLines& err, ExitStatus status) {
    stdin_.reset();
    out.finish();
    err.finish();
    state_->events.terminate(status);
  }

  std::shared_ptr<ChildState> state_;
  OsHandle stdin_;
};

// The child's watching thread started on `watcher->run()`, and the child's
// stream and handle. When no thread can be had, `abandon()` ends the child
// (nothing is left behind by a failed start) and the system's error is
// returned.
template <class Watcher, class Abandon>
[[nodiscard]] Expected<StartedChild, std::error_code> watch_child(std::shared_ptr<ChildState> state,
                                                                  std::unique_ptr<Watcher> watcher,
                                                                  Abandon&& abandon) {
  std::thread thread;
  try {
    thread = std::thread([watcher = std::move(watcher)]() { watcher->run(); });
  } catch (const std::system_error& failure) {
    // The watcher and its handles went with the lambda that was not run.
    abandon();
    return unexpected(failure.code());
  }
  std::shared_ptr<ChildEventQueue> events(state, &state->events);
  return StartedChild{std::make_unique<ProcessEventStream>(std::move(events), std::move(thread)),
                      ChildHandle(std::move(state))};
}

[[nodiscard]] inline bool has_nul(std::string_view bytes) {
  return bytes.find('\0') != std::string_view::npos;
}

// EINVAL for a NUL byte in the program, an argument, the folder or a value,
// or a variable name that is empty or holds "=".
[[nodiscard]] Expected<void, std::error_code> check_command(const ChildCommand& command);

// check_command, then the command's program as an absolute path: a relative
// one would otherwise be looked up after the child's change of folder.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> program_to_start(
    const ChildCommand& command);

}  // namespace vk::platform::detail
