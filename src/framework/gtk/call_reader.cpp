/*
 * Carries a window's page calls from raw text to parsed messages on a reader thread, and frees
 * what they brought on another. Gathered parts go through submit into a bounded queue; the reader
 * waits for room in flight, parses the front call and hands the message with its ticket to the
 * call's callback. A call's bytes count as waiting until it leaves the queue and as in flight
 * until its ticket goes, so slow answers hold back new calls. Each thread shares ownership of its
 * state, so its owner can go first and leave the thread to WindowThreads, which joins it once its
 * ThreadEnd reports done.
 */
#include "framework/gtk/call_reader.hpp"

#include <glib.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include "framework/bridge/channel_protocol.hpp"

namespace vk::framework::gtk {
namespace {

std::string_view view(const Part& part) {
  // The skip is clamped because substr throws when it starts past the end; a part of 1 byte with
  // skip 1 gives an empty view.
  if (!part.text) return {};
  std::string_view text(part.text.get(), part.size);
  return text.substr(std::min(part.skip, text.size()));
}

}  // namespace

void GFreeDeleter::operator()(char* text) const { g_free(text); }

void CallParts::add(GText text, std::size_t size) {
  // Sizes include each part's marker byte. Once overflow is set, later parts are freed on arrival,
  // and only finish or drop clears it.
  if (!overflow_ && bytes_ + size <= bridge::kMaxCallBytes) {
    bytes_ += size;
    parts_.push_back(Part{std::move(text), size, 1});
  } else {
    overflow_ = true;
    parts_.clear();
    bytes_ = 0;
  }
}

std::optional<std::vector<Part>> CallParts::finish(GText last, std::size_t size, bool last_part) {
  std::vector<Part> parts = last_part ? std::move(parts_) : std::vector<Part>{};
  // Worked out before drop resets the counters. The last part counts towards the bound too, so a
  // call can pass it here without add ever having overflowed.
  const bool overflow = last_part && (overflow_ || bytes_ + size > bridge::kMaxCallBytes);
  drop();
  if (overflow) return std::nullopt;
  // The last of several parts carries a marker to skip; a whole call's first character belongs to
  // its text, so nothing is skipped.
  parts.push_back(Part{std::move(last), size, last_part ? std::size_t{1} : std::size_t{0}});
  return parts;
}

void CallParts::drop() {
  parts_.clear();
  bytes_ = 0;
  overflow_ = false;
}

struct CallTicket::Core {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t bytes = 0;
  std::size_t calls = 0;
};

CallTicket::CallTicket(std::shared_ptr<Core> core, std::size_t bytes)
    : core_(std::move(core)), bytes_(bytes) {}

CallTicket::CallTicket(CallTicket&& other) noexcept
    : core_(std::move(other.core_)), bytes_(std::exchange(other.bytes_, 0)) {}

CallTicket& CallTicket::operator=(CallTicket&& other) noexcept {
  if (this != &other) {
    // Gives back the call this ticket already counts before taking over the other, or that call
    // would stay in flight for good.
    release();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

CallTicket::~CallTicket() { release(); }

void CallTicket::release() noexcept {
  // A default, moved-from or already released ticket has no core, so each call is given back once.
  if (!core_) return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->bytes -= bytes_;
    --core_->calls;
  }
  core_->changed.notify_all();
  core_.reset();
  bytes_ = 0;
}

// Says when a thread handed to WindowThreads has done its work.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;

  // Notified under the lock: a waiter may free this once it sees done.
  void finish() {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    ended.notify_all();
  }
  [[nodiscard]] bool finished() {
    std::lock_guard<std::mutex> lock(mutex);
    return done;
  }
};

struct CallReader::State {
  struct Job {
    std::vector<Part> parts;
    std::size_t size = 0;
    Done done;
  };

  State(std::function<void(std::size_t)> hook, PageCallLimits given)
      : before_read(std::move(hook)), limits(given) {}

  // Whether a call of `bytes` more would be taken now (mutex held).
  [[nodiscard]] bool room_for(std::size_t bytes) const {
    // An empty queue takes a call of any size, or one larger than the byte limit could never be
    // sent. Otherwise both limits hold: with a limit of 100 bytes and 60 waiting, 40 more fit and
    // 41 do not.
    return jobs.empty() ||
           (jobs.size() < limits.waiting_calls && waiting_bytes + bytes <= limits.waiting_bytes);
  }
  // Takes the state's mutex, so it must not be called with that held. wait_for_flight calls it
  // under the flight mutex, which fixes the order: flight first, then state.
  [[nodiscard]] bool is_stopping() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }
  void notify_room();
  // Waits until a call of `bytes` may go in flight; false when the reader
  // stops or the wait runs out.
  bool wait_for_flight(std::size_t bytes);
  // Reads until stopped.
  void read_calls();
  // What the reader holds when it stops: dropped on its thread.
  void drop_all();

  const std::function<void(std::size_t)> before_read;
  const PageCallLimits limits;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::size_t waiting_bytes = 0;
  bool stopping = false;
  std::size_t room_bytes = 0;
  UniqueFunction<void()> room;
  // Shared with the tickets, which may outlive the reader.
  std::shared_ptr<CallTicket::Core> flight = std::make_shared<CallTicket::Core>();
  std::shared_ptr<ThreadEnd> end = std::make_shared<ThreadEnd>();
};

CallReader::CallReader(std::function<void(std::size_t)> before_read, PageCallLimits limits,
                       std::shared_ptr<WindowThreads> threads)
    : threads_(std::move(threads)),
      state_(std::make_shared<State>(std::move(before_read), limits)),
      thread_([state = state_] {
        // The order matters: finish comes last, since whoever sees done joins the thread and
        // expects it to return at once.
        state->read_calls();
        state->drop_all();
        state->end->finish();
      }) {}

CallReader::~CallReader() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  {
    // The reader may wait for calls in flight: that wait ends too.
    std::lock_guard<std::mutex> lock(state_->flight->mutex);
  }
  // The empty lock just above makes this notice reliable: the reader either already sleeps and is
  // woken, or has yet to check and sees stopping. Without it, the notice could fall between check
  // and sleep, and the reader would sleep out its wait.
  state_->flight->changed.notify_all();
  if (threads_) {
    threads_->adopt(std::move(thread_), state_->end);
  } else {
    thread_.join();
  }
}

bool CallReader::submit(std::vector<Part> parts, Done done) {
  std::size_t size = 0;
  for (const Part& part : parts) size += part.size;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Checked and queued under one lock, so two callers cannot both take the last room. On refusal
    // the callback is dropped uncalled.
    if (state_->stopping || !state_->room_for(size)) return false;
    state_->waiting_bytes += size;
    state_->jobs.push_back(State::Job{std::move(parts), size, std::move(done)});
  }
  state_->wake.notify_one();
  return true;
}

bool CallReader::when_room(std::size_t bytes, UniqueFunction<void()> ready) {
  UniqueFunction<void()> earlier;
  UniqueFunction<void()> now;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    earlier = std::move(state_->room);
    state_->room = UniqueFunction<void()>();
    if (state_->room_for(bytes)) {
      now = std::move(ready);
    } else {
      state_->room_bytes = bytes;
      state_->room = std::move(ready);
    }
  }
  // Callbacks run after the lock is released, because they may call submit or when_room, which
  // take the same mutex.
  if (earlier) earlier();
  if (!now) return false;
  now();
  return true;
}

void CallReader::State::notify_room() {
  UniqueFunction<void()> ready;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A callback whose call still does not fit stays stored for the next call that leaves the
    // queue.
    if (!room || !room_for(room_bytes)) return;
    ready = std::move(room);
    room = UniqueFunction<void()>();
  }
  ready();
}

bool CallReader::State::wait_for_flight(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(flight->mutex);
  // With nothing in flight a call of any size may go, so an oversized one travels alone. The
  // result is false only when the time runs out with the condition still unmet.
  const bool ready = flight->changed.wait_for(lock, limits.in_flight_wait, [&] {
    if (is_stopping()) return true;
    return flight->calls == 0 || (flight->calls < limits.in_flight_calls &&
                                  flight->bytes + bytes <= limits.in_flight_bytes);
  });
  // The wait also ends as ready when the reader is stopping, so that is asked again before
  // anything is counted.
  if (!ready || is_stopping()) return false;
  flight->bytes += bytes;
  ++flight->calls;
  return true;
}

void CallReader::State::read_calls() {
  for (;;) {
    // Points into the deque and is used without the lock: submit's push_back leaves references to
    // existing elements valid.
    Job* job = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      wake.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (stopping) return;
      // Only this thread takes jobs off the front, so the job stays put.
      job = &jobs.front();
    }
    if (before_read) before_read(job->size);
    // Not read while the calls before it are in flight in full: the text
    // waits (still counted), and so does the page's next.
    const bool flying = wait_for_flight(job->size);
    if (is_stopping()) return;
    // Starts as the refusal and is replaced only if the call got room in flight. When the wait
    // runs out, the callback gets this error with an empty ticket and the text is never parsed.
    Expected<PageMessage, std::string> message =
        unexpected(std::string(bridge::kTooManyCallsWaiting));
    CallTicket ticket;
    if (flying) {
      ticket = CallTicket(flight, job->size);
      std::string joined;
      std::string_view text;
      // A single part is parsed in place without a copy. Several are joined without their markers:
      // "+ab" and "+cd" reserve 6 bytes and give "abcd".
      if (job->parts.size() == 1) {
        text = view(job->parts.front());
      } else {
        joined.reserve(job->size);
        for (const Part& part : job->parts) joined.append(view(part));
        text = joined;
      }
      message = read_page_message(text);
    }
    // A window closed while its call was read takes nothing more: the call
    // goes here, with the rest (drop_all), never to the main thread.
    if (is_stopping()) return;
    Job taken;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Taken off only after the read, so its bytes counted as waiting all along. The text is then
      // freed outside the lock, and room is announced before the callback runs.
      taken = std::move(jobs.front());
      jobs.pop_front();
      waiting_bytes -= taken.size;
    }
    taken.parts.clear();
    notify_room();
    taken.done(std::move(message), std::move(ticket));
  }
}

void CallReader::State::drop_all() {
  // Declared outside the locked block, so the calls and the waiting callback are destroyed after
  // the mutex is released. submit refuses once stopping is set, so no call is queued afterwards.
  std::deque<Job> dropped;
  UniqueFunction<void()> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.swap(jobs);
    waiting_bytes = 0;
    waiting = std::move(room);
    room = UniqueFunction<void()>();
  }
}

struct ReleaserState {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<void>> items;
  bool stopping = false;
  std::shared_ptr<ThreadEnd> end = std::make_shared<ThreadEnd>();
};

namespace {

void free_until_stopped(ReleaserState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&state] { return state.stopping || !state.items.empty(); });
    // Stopping alone does not end the loop: items still waiting are freed first, and it leaves
    // only when none remain.
    if (state.items.empty()) break;
    auto items = std::move(state.items);
    state.items.clear();
    lock.unlock();
    // Freed here by hand, while unlocked; left to the end of the scope, the items would go with
    // the mutex held again and block release.
    items.clear();
    lock.lock();
  }
}

}  // namespace

WindowThreads::WindowThreads(std::chrono::milliseconds end_wait) : end_wait_(end_wait) {}

WindowThreads::~WindowThreads() { (void)end(end_wait_); }

std::size_t WindowThreads::end(std::chrono::milliseconds bound) {
  std::vector<Gone> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes the list out, so adopt is not blocked during the wait.
    ending.swap(gone_);
  }
  // One deadline serves all threads: with a bound of 5 s, if the first takes 3 s, the others share
  // the remaining 2 s. After it has passed, a thread already done is still seen as done and
  // joined.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t left = 0;
  for (Gone& gone : ending) {
    bool done = false;
    {
      std::unique_lock<std::mutex> lock(gone.end->mutex);
      done = gone.end->ended.wait_until(lock, deadline, [&gone] { return gone.end->done; });
    }
    if (done) {
      gone.thread.join();
    } else {
      // It holds what it uses: it ends with the process.
      gone.thread.detach();
      ++left;
    }
  }
  return left;
}

void WindowThreads::adopt(std::thread thread, std::shared_ptr<ThreadEnd> end) {
  std::vector<Gone> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moves threads still at work to the front and finished ones to the back, which is cut off and
    // joined after the lock is released.
    auto still = std::partition(gone_.begin(), gone_.end(),
                                [](const Gone& gone) { return !gone.end->finished(); });
    std::move(still, gone_.end(), std::back_inserter(finished));
    gone_.erase(still, gone_.end());
    gone_.push_back(Gone{std::move(thread), std::move(end)});
  }
  // Done already: joining returns at once.
  for (Gone& gone : finished) gone.thread.join();
}

Releaser::Releaser() : Releaser(nullptr) {}

Releaser::Releaser(std::shared_ptr<WindowThreads> threads)
    : threads_(std::move(threads)),
      state_(std::make_shared<ReleaserState>()),
      thread_([state = state_] {
        free_until_stopped(*state);
        state->end->finish();
      }) {}

Releaser::~Releaser() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Set under the mutex so the thread cannot miss it between checking its condition and going to
    // sleep.
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (threads_) {
    threads_->adopt(std::move(thread_), state_->end);
  } else {
    thread_.join();
  }
}

void Releaser::release(std::shared_ptr<void> item) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Hands over one share of ownership: the item is freed on this thread only if no other holder
    // outlasts it.
    state_->items.push_back(std::move(item));
  }
  state_->wake.notify_one();
}

}  // namespace vk::framework::gtk
