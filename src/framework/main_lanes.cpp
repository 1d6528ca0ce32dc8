/*
 * Keeps the main thread's pending work in two queues under one mutex: ordered_ for tasks and
 * events, calls_ for calls. An event passes through push_event, then take_front or
 * take_event_batch, then delivered(), and is counted in held_ until that last step. queued_events_
 * covers only those still in ordered_, and events_ticket_ keeps the events to a single ticket.
 */
#include "framework/main_lanes.hpp"

#include <utility>
#include <vector>

namespace vk::framework {

namespace {

// What an event costs beyond its texts: its record while it waits.
constexpr std::size_t kEventOverheadBytes = 128;

}  // namespace

std::size_t MainLanes::weight(const Event& event) noexcept {
  // A name of 5 bytes and a payload of 100 without a target weigh 128 + 5 + 100 = 233.
  return kEventOverheadBytes + event.name.size() + event.payload.size() +
         (event.target ? event.target->size() : 0);
}

bool MainLanes::push_task(Task task) {
  MutexLock lock(mutex_);
  if (closed_) return false;
  ordered_.emplace_back(std::in_place_type<Task>, std::move(task));
  return true;
}

bool MainLanes::push_call(Task call) {
  MutexLock lock(mutex_);
  if (closed_) return false;
  calls_.push_back(std::move(call));
  return true;
}

bool MainLanes::push_event(Event event) {
  MutexLock lock(mutex_);
  if (closed_ || events_closed_) return false;
  held_.events += 1;
  // Weighed before the move below, which may empty the event's strings.
  held_.bytes += weight(event);
  ++queued_events_;
  ordered_.emplace_back(std::in_place_type<Event>, std::move(event));
  // The event is queued all the same; false here means that the ticket already pending will reach
  // it.
  if (events_ticket_) return false;
  events_ticket_ = true;
  return true;
}

std::optional<MainLanes::Item> MainLanes::take_front() {
  MutexLock lock(mutex_);
  if (ordered_.empty()) return std::nullopt;
  Item item = std::move(ordered_.front());
  ordered_.pop_front();
  if (std::holds_alternative<Event>(item)) --queued_events_;
  return item;
}

std::optional<MainLanes::Task> MainLanes::take_call() {
  MutexLock lock(mutex_);
  if (calls_.empty()) return std::nullopt;
  Task call = std::move(calls_.front());
  calls_.pop_front();
  return call;
}

std::vector<MainLanes::Event> MainLanes::take_event_batch() {
  std::vector<Event> batch;
  MutexLock lock(mutex_);
  std::size_t bytes = 0;
  // Bytes are checked before an event is added, so one larger than batch_bytes still goes out,
  // alone if it comes first.
  while (!ordered_.empty() && batch.size() < limits_.batch_items && bytes < limits_.batch_bytes) {
    auto* event = std::get_if<Event>(&ordered_.front());
    // A task ends the batch, so no event overtakes a task queued before it.
    if (event == nullptr) break;
    bytes += weight(*event);
    batch.push_back(std::move(*event));
    ordered_.pop_front();
  }
  queued_events_ -= batch.size();
  return batch;
}

void MainLanes::delivered(std::size_t bytes) {
  MutexLock lock(mutex_);
  if (events_closed_ || closed_) return;  // the count was reset at closing
  held_.events -= 1;
  held_.bytes -= bytes;
  // With max_events at 1024, waiters wake once 512 or fewer events are held and the bytes are down
  // to half as well.
  if (held_.events <= limits_.max_events / 2 && held_.bytes <= limits_.max_bytes / 2) {
    room_.notify_all();
  }
}

bool MainLanes::events_done() {
  MutexLock lock(mutex_);
  if (queued_events_ == 0 || closed_ || events_closed_) {
    // Cleared under the same lock as the check, so a later push_event sees that it must queue a
    // new ticket.
    events_ticket_ = false;
    return false;
  }
  return true;
}

bool MainLanes::has_room() const {
  MutexLock lock(mutex_);
  return events_closed_ || closed_ ||
         (held_.events < limits_.max_events && held_.bytes < limits_.max_bytes);
}

bool MainLanes::wait_for_room(std::chrono::milliseconds bound) {
  MutexLock lock(mutex_);
  if (events_closed_ || closed_ ||
      (held_.events < limits_.max_events && held_.bytes < limits_.max_bytes)) {
    return true;
  }
  // Once full, a producer waits until half is delivered: woken for every
  // event, it would make and wait for one event at a time.
  return lock.wait_for(room_, bound, [this]() VK_REQUIRES(mutex_) {
    return events_closed_ || closed_ ||
           (held_.events <= limits_.max_events / 2 && held_.bytes <= limits_.max_bytes / 2);
  });
}

void MainLanes::close_events() {
  // Declared before the lock and so destroyed after it is released: the dropped events are freed
  // without holding up other threads.
  std::deque<Item> dropped;
  MutexLock lock(mutex_);
  events_closed_ = true;
  std::deque<Item> kept;
  for (Item& item : ordered_) {
    if (std::holds_alternative<Event>(item)) {
      dropped.push_back(std::move(item));
    } else {
      kept.push_back(std::move(item));
    }
  }
  ordered_.swap(kept);
  held_ = Held{};
  queued_events_ = 0;
  room_.notify_all();
}

void MainLanes::close() {
  std::deque<Item> ordered;
  std::deque<Task> calls;
  {
    // The scope ends the lock before the swapped-out queues are destroyed; a destructor that
    // called back into this object would otherwise meet a held mutex.
    MutexLock lock(mutex_);
    closed_ = true;
    ordered.swap(ordered_);
    calls.swap(calls_);
    held_ = Held{};
    queued_events_ = 0;
    room_.notify_all();
  }
  // Destroyed here, unlocked: a call's responder answers as it goes.
}

MainLanes::Held MainLanes::held() const {
  MutexLock lock(mutex_);
  return held_;
}

}  // namespace vk::framework
