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
  if (!part.text) return {};
  std::string_view text(part.text.get(), part.size);
  return text.substr(std::min(part.skip, text.size()));
}

}  // namespace

void GFreeDeleter::operator()(char* text) const { g_free(text); }

void CallParts::add(GText text, std::size_t size) {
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
  const bool overflow = last_part && (overflow_ || bytes_ + size > bridge::kMaxCallBytes);
  drop();
  if (overflow) return std::nullopt;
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
    release();
    core_ = std::move(other.core_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

CallTicket::~CallTicket() { release(); }

void CallTicket::release() noexcept {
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

CallReader::CallReader(std::function<void(std::size_t)> before_read, PageCallLimits limits)
    : before_read_(std::move(before_read)),
      limits_(limits),
      flight_(std::make_shared<CallTicket::Core>()),
      thread_([this] { loop(); }) {}

CallReader::~CallReader() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  {
    // The reader may wait for calls in flight: that wait ends too.
    std::lock_guard<std::mutex> lock(flight_->mutex);
  }
  flight_->changed.notify_all();
  thread_.join();
}

bool CallReader::submit(std::vector<Part> parts, Done done) {
  std::size_t size = 0;
  for (const Part& part : parts) size += part.size;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_ || !room_for(size)) return false;
    waiting_bytes_ += size;
    jobs_.push_back(Job{std::move(parts), size, std::move(done)});
  }
  wake_.notify_one();
  return true;
}

bool CallReader::room_for(std::size_t bytes) const {
  return jobs_.empty() ||
         (jobs_.size() < limits_.waiting_calls && waiting_bytes_ + bytes <= limits_.waiting_bytes);
}

bool CallReader::when_room(std::size_t bytes, UniqueFunction<void()> ready) {
  UniqueFunction<void()> earlier;
  UniqueFunction<void()> now;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlier = std::move(room_);
    room_ = UniqueFunction<void()>();
    if (room_for(bytes)) {
      now = std::move(ready);
    } else {
      room_bytes_ = bytes;
      room_ = std::move(ready);
    }
  }
  if (earlier) earlier();
  if (!now) return false;
  now();
  return true;
}

void CallReader::notify_room() {
  UniqueFunction<void()> ready;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!room_ || !room_for(room_bytes_)) return;
    ready = std::move(room_);
    room_ = UniqueFunction<void()>();
  }
  ready();
}

bool CallReader::wait_for_flight(std::size_t bytes) {
  std::unique_lock<std::mutex> lock(flight_->mutex);
  const bool ready = flight_->changed.wait_for(lock, limits_.in_flight_wait, [&] {
    if (stopping()) return true;
    return flight_->calls == 0 || (flight_->calls < limits_.in_flight_calls &&
                                   flight_->bytes + bytes <= limits_.in_flight_bytes);
  });
  if (!ready || stopping()) return false;
  flight_->bytes += bytes;
  ++flight_->calls;
  return true;
}

void CallReader::loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
    }
    if (before_read_) before_read_(job.size);
    // Not read while the calls before it are in flight in full: the text
    // waits (still counted), and so does the page's next.
    const bool flying = wait_for_flight(job.size);
    if (stopping()) return;
    Expected<PageMessage, std::string> message =
        unexpected(std::string(bridge::kTooManyCallsWaiting));
    CallTicket ticket;
    if (flying) {
      ticket = CallTicket(flight_, job.size);
      std::string joined;
      std::string_view text;
      if (job.parts.size() == 1) {
        text = view(job.parts.front());
      } else {
        joined.reserve(job.size);
        for (const Part& part : job.parts) joined.append(view(part));
        text = joined;
      }
      message = read_page_message(text);
    }
    job.parts.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.pop_front();
      waiting_bytes_ -= job.size;
    }
    notify_room();
    job.done(std::move(message), std::move(ticket));
  }
}

struct ReleaserState {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<void>> items;
  bool stopping = false;
  // Set by the thread once it has freed everything, under `mutex`.
  bool done = false;
  std::condition_variable ended;
};

namespace {

void free_until_stopped(ReleaserState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    state.wake.wait(lock, [&state] { return state.stopping || !state.items.empty(); });
    if (state.items.empty()) break;
    auto items = std::move(state.items);
    state.items.clear();
    lock.unlock();
    items.clear();
    lock.lock();
  }
  state.done = true;
  // Notified under the lock: a waiter may free the state once it sees done.
  state.ended.notify_all();
}

}  // namespace

ReleaserThreads::ReleaserThreads(std::chrono::milliseconds end_wait) : end_wait_(end_wait) {}

ReleaserThreads::~ReleaserThreads() { (void)end(end_wait_); }

std::size_t ReleaserThreads::end(std::chrono::milliseconds bound) {
  std::vector<Gone> ending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending.swap(gone_);
  }
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::size_t left = 0;
  for (Gone& gone : ending) {
    bool done = false;
    {
      std::unique_lock<std::mutex> lock(gone.state->mutex);
      done = gone.state->ended.wait_until(lock, deadline, [&gone] { return gone.state->done; });
    }
    if (done) {
      gone.thread.join();
    } else {
      // It holds its own state: it ends with the process.
      gone.thread.detach();
      ++left;
    }
  }
  return left;
}

void ReleaserThreads::adopt(std::thread thread, std::shared_ptr<ReleaserState> state) {
  std::vector<Gone> finished;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto still = std::partition(gone_.begin(), gone_.end(), [](const Gone& gone) {
      std::lock_guard<std::mutex> state_lock(gone.state->mutex);
      return !gone.state->done;
    });
    std::move(still, gone_.end(), std::back_inserter(finished));
    gone_.erase(still, gone_.end());
    gone_.push_back(Gone{std::move(thread), std::move(state)});
  }
  // Done already: joining returns at once.
  for (Gone& gone : finished) gone.thread.join();
}

Releaser::Releaser() : Releaser(nullptr) {}

Releaser::Releaser(std::shared_ptr<ReleaserThreads> threads)
    : threads_(std::move(threads)),
      state_(std::make_shared<ReleaserState>()),
      thread_([state = state_] { free_until_stopped(*state); }) {}

Releaser::~Releaser() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_one();
  if (threads_) {
    threads_->adopt(std::move(thread_), std::move(state_));
  } else {
    thread_.join();
  }
}

void Releaser::release(std::shared_ptr<void> item) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->items.push_back(std::move(item));
  }
  state_->wake.notify_one();
}

bool CallReader::stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopping_;
}

}  // namespace vk::framework::gtk
