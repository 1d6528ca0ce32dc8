#pragma once
// A window's page calls on their way to the framework: the parts of a large
// call gathered as they come (CallParts, main thread), and the reader that
// turns each call's text into a PageMessage off the main thread
// (CallReader), one window's calls in the order they came, as many at once
// as its bounds allow (PageCallLimits); what the calls brought, freed off the
// main thread (Releaser); and the threads of both that a closed window left
// at work (WindowThreads).
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.hpp"
#include "common/unique_function.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/page_message.hpp"

namespace vk::framework::gtk {

// A text the web engine made (freed with g_free).
struct GFreeDeleter {
  void operator()(char* text) const;
};
using GText = std::unique_ptr<char, GFreeDeleter>;

// One message of a call: its text of `size` bytes, used from `skip` on (past
// the part marker).
struct Part {
  GText text;
  std::size_t size = 0;
  std::size_t skip = 0;
};

// The parts of the large call a page is sending, at most
// bridge::kMaxCallBytes in all. Main thread.
class CallParts {
 public:
  // Keeps a part ("+" and text); once the bound is passed, every part of
  // this call is dropped and the call's end reports it.
  void add(GText text, std::size_t size);
  // The whole call: the parts kept and `last`, or nothing when the bound was
  // passed. A whole call ("{", `last_part` false) ends unfinished parts
  // unused. Empties the store either way.
  [[nodiscard]] std::optional<std::vector<Part>> finish(GText last, std::size_t size,
                                                        bool last_part);
  // Drops the parts of a page that has gone.
  void drop();
  // The bytes of the parts kept.
  [[nodiscard]] std::size_t bytes() const noexcept { return bytes_; }

 private:
  std::vector<Part> parts_;
  std::size_t bytes_ = 0;
  bool overflow_ = false;
};

// Counts one call in flight until it goes (it is answered, or dropped), on
// any thread. Move-only.
class CallTicket {
 public:
  CallTicket() = default;
  CallTicket(CallTicket&& other) noexcept;
  CallTicket& operator=(CallTicket&& other) noexcept;
  CallTicket(const CallTicket&) = delete;
  CallTicket& operator=(const CallTicket&) = delete;
  ~CallTicket();

 private:
  friend class CallReader;
  struct Core;
  CallTicket(std::shared_ptr<Core> core, std::size_t bytes);
  void release() noexcept;

  std::shared_ptr<Core> core_;
  std::size_t bytes_ = 0;
};

struct ThreadEnd;
class WindowThreads;

// Reads one window's call messages off the main thread, one at a time in the
// order they came, so a large call does not stop the window, a window's calls
// keep their order, and no window's calls wait for another's. Each read
// message goes to `done` on the reader's thread with the ticket that counts
// it in flight until the call is answered. Bounded (PageCallLimits): `submit`
// refuses beyond the texts waiting; the reader waits while the calls in
// flight are full, so the texts then wait, and `when_room` holds a page's
// next part back too. Destruction never waits for a read when made with
// `threads`: it stops a wait of the reader, and the reader's thread drops
// every call not yet handed to `done` (the one being read once it is read,
// the rest at once) and ends; `threads` joins it. Made without, destruction
// waits for that.
class CallReader {
 public:
  using Done = UniqueFunction<void(Expected<PageMessage, std::string>, CallTicket)>;

  // `before_read` (may be empty) is called on the reader's thread with each
  // call's size before it is read; it may block that reader.
  explicit CallReader(std::function<void(std::size_t)> before_read, PageCallLimits limits = {},
                      std::shared_ptr<WindowThreads> threads = nullptr);
  ~CallReader();
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  // The call's text is its parts' texts joined. Any thread; never waits for
  // a read. False when the bound is reached.
  bool submit(std::vector<Part> parts, Done done);

  // Calls `ready` once a call of `bytes` would be taken: at once, on this
  // thread, when it would now (true), otherwise later on the reader's
  // thread (false). A `ready` not yet called runs first when another comes;
  // one still waiting when the reader goes is dropped unrun.
  bool when_room(std::size_t bytes, UniqueFunction<void()> ready);

 private:
  // Shared with the thread, which may outlive this object.
  struct State;

  std::shared_ptr<WindowThreads> threads_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// The threads that closed windows left at work: a reader finishing the call
// it was reading, a releaser freeing what it was handed. One that is done is
// joined when another is handed over, the rest at the end (end(), else the
// destruction, which waits `end_wait`), which waits for them at most its
// bound in all and leaves one still at work then to end with the process.
// Shared by the readers and releasers that hand it their threads. Any
// thread.
class WindowThreads {
 public:
  explicit WindowThreads(std::chrono::milliseconds end_wait = std::chrono::seconds(5));
  ~WindowThreads();

  // Waits at most `bound` in all for the threads handed over so far, joins
  // those that are done and gives how many it left at work (they end with
  // the process). A thread handed over later waits for the next end.
  [[nodiscard]] std::size_t end(std::chrono::milliseconds bound);
  WindowThreads(const WindowThreads&) = delete;
  WindowThreads& operator=(const WindowThreads&) = delete;

  // Takes `thread` over; `end` says when its work is done (it then returns
  // at once). Never waits for a thread still at work.
  void adopt(std::thread thread, std::shared_ptr<ThreadEnd> end);

 private:
  struct Gone {
    std::thread thread;
    std::shared_ptr<ThreadEnd> end;
  };

  const std::chrono::milliseconds end_wait_;
  std::mutex mutex_;
  std::vector<Gone> gone_;
};

struct ReleaserState;

// Frees what a window's calls brought from the page (a parsed tree of
// millions of values takes seconds to free) on a thread of its own, in the
// order handed over, so none of it is freed on the main thread. Each item
// may keep its call's ticket, so what waits here stays counted in flight and
// the reader bounds it. Destruction never waits for a free when made with
// `threads`: the thread goes on freeing what waits, and `threads` joins it;
// made without, destruction frees what waits and joins.
class Releaser {
 public:
  Releaser();
  explicit Releaser(std::shared_ptr<WindowThreads> threads);
  ~Releaser();
  Releaser(const Releaser&) = delete;
  Releaser& operator=(const Releaser&) = delete;

  // Any thread; never waits for a release.
  void release(std::shared_ptr<void> item);

 private:
  std::shared_ptr<WindowThreads> threads_;
  // Shared with the thread, which may outlive this object.
  std::shared_ptr<ReleaserState> state_;
  std::thread thread_;
};

}  // namespace vk::framework::gtk
