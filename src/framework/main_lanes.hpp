#pragma once
// The framework's side of the main-thread queue: three kinds of work, and the
// order in which the main thread takes them.
//
//   tasks   window operations, scripts, work handed over with
//           `run_on_main_thread`;
//   events  from any thread to the pages and native listeners;
//   calls   from pages and drivers to the IPC layer.
//
// Each task and each call puts one ticket into the back end's queue, so they
// keep their places among each other and among what the back end queues
// itself. Events share one ticket, which delivers a bounded batch and queues
// itself again while events are left: a call (and an answer the back end
// queues) waits for one batch of events at most, never for all of them. A
// task still comes after every event queued before it (its ticket delivers
// those first), so a window closed after an event has seen it.
//
// Events are counted (by events and by bytes) until delivered; a producer
// that must not outrun the pages asks for room (`wait_for_room`) before it
// makes more, and is held back instead of the queue growing. An event counts
// until its ticket has handed it to every window and listener (`delivered`).
// A window keeps nothing that counts for its page: what it holds for a page
// that takes too little is bounded per window, so one page never holds the
// producers back.
//
// Threads: every method may be called from any thread; the `take_*` methods,
// `delivered` and `events_done` belong to the tickets on the main thread.
// Nothing here waits for the main thread except `wait_for_room`, up to its
// bound.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/mutex.hpp"
#include "common/thread_annotations.hpp"
#include "common/unique_function.hpp"

namespace vk::framework {

class MainLanes {
 public:
  struct Limits {
    // A producer waiting for room waits while this many events or bytes
    // (or more) are not yet delivered.
    std::size_t max_events = 1024;
    std::size_t max_bytes = 4 * 1024 * 1024;
    // The most one pass of the events' ticket delivers: events, and bytes.
    std::size_t batch_items = 64;
    std::size_t batch_bytes = 256 * 1024;
  };

  struct Event {
    // Absent: every window.
    std::optional<std::string> target;
    std::string name;
    std::string payload;
  };
  using Task = UniqueFunction<void()>;
  // What a ticket runs next: a task, or an event to deliver.
  using Item = std::variant<Task, Event>;

  struct Held {
    std::size_t events = 0;
    std::size_t bytes = 0;
  };

  MainLanes() = default;
  explicit MainLanes(Limits limits) : limits_(limits) {}
  MainLanes(const MainLanes&) = delete;
  MainLanes& operator=(const MainLanes&) = delete;

  // Each appends its item. push_task and push_call are true when the caller
  // must queue the item's ticket; push_event when it must queue the events'
  // ticket (none is queued yet). False after `close` (nothing is appended),
  // and for an event after `close_events` (it is dropped: nobody will see
  // it).
  [[nodiscard]] bool push_task(Task task) VK_EXCLUDES(mutex_);
  [[nodiscard]] bool push_call(Task call) VK_EXCLUDES(mutex_);
  [[nodiscard]] bool push_event(Event event) VK_EXCLUDES(mutex_);

  // A task's ticket: the oldest item, event or task (it takes them until
  // its task has come). None when nothing is left.
  [[nodiscard]] std::optional<Item> take_front() VK_EXCLUDES(mutex_);
  // A call's ticket: the oldest call.
  [[nodiscard]] std::optional<Task> take_call() VK_EXCLUDES(mutex_);
  // The events' ticket: the oldest items while they are events, one batch
  // at most (batch_items, batch_bytes; at least one event when the oldest
  // item is one).
  [[nodiscard]] std::vector<Event> take_event_batch() VK_EXCLUDES(mutex_);
  // An event taken has been handed to every window and listener: it counts
  // no longer. `bytes` is its weight, read before its payload was taken
  // over. Once per event taken.
  void delivered(std::size_t bytes) VK_EXCLUDES(mutex_);
  // The end of one pass of the events' ticket: true when events are left in
  // the queue and the caller must queue it again; false when it is no
  // longer queued.
  [[nodiscard]] bool events_done() VK_EXCLUDES(mutex_);

  // True at once while fewer events and bytes than the limits are not yet
  // delivered; otherwise waits at most `bound` until half of them are (so a
  // producer held back goes on for a while, not one event at a time). True
  // then, or once events are closed (nothing is held back any more); false
  // at the bound.
  [[nodiscard]] bool wait_for_room(std::chrono::milliseconds bound) VK_EXCLUDES(mutex_);
  // wait_for_room's answer without waiting: fewer than the limits, or closed.
  [[nodiscard]] bool has_room() const VK_EXCLUDES(mutex_);

  // Drops the events held and every later one, and releases every waiter.
  void close_events() VK_EXCLUDES(mutex_);
  // Drops everything held (destroyed outside the lock) and refuses more.
  void close() VK_EXCLUDES(mutex_);

  [[nodiscard]] Held held() const VK_EXCLUDES(mutex_);

  // The bytes an event is counted with.
  [[nodiscard]] static std::size_t weight(const Event& event) noexcept;

 private:
  const Limits limits_{};
  mutable Mutex mutex_;
  std::condition_variable room_;
  // Tasks and events, in order.
  std::deque<Item> ordered_ VK_GUARDED_BY(mutex_);
  std::deque<Task> calls_ VK_GUARDED_BY(mutex_);
  // Events not yet delivered (queued, or held).
  Held held_ VK_GUARDED_BY(mutex_);
  // Events in `ordered_`.
  std::size_t queued_events_ VK_GUARDED_BY(mutex_) = 0;
  bool events_ticket_ VK_GUARDED_BY(mutex_) = false;
  bool events_closed_ VK_GUARDED_BY(mutex_) = false;
  bool closed_ VK_GUARDED_BY(mutex_) = false;
};

}  // namespace vk::framework
