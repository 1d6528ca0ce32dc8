#pragma once
// A window's page calls on their way to the framework: the parts of a large
// call gathered as they come (CallParts, main thread), and the reader that
// turns each call's text into a PageMessage off the main thread
// (CallReader), one window's calls in the order they came.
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

 private:
  std::vector<Part> parts_;
  std::size_t bytes_ = 0;
  bool overflow_ = false;
};

// Reads one window's call messages off the main thread, one at a time in the
// order they came, so a large call does not stop the window, a window's calls
// keep their order, and no window's calls wait for another's. Each read
// message goes to `done` on the reader's thread. Bounded: while the texts
// waiting exceed kMaxWaitingBytes (or kMaxWaitingCalls), `submit` refuses.
// Destruction waits for the message being read (one parse) and drops the
// rest.
class CallReader {
 public:
  using Done = UniqueFunction<void(Expected<PageMessage, std::string>)>;
  static constexpr std::size_t kMaxWaitingBytes = std::size_t{256} << 20;
  static constexpr std::size_t kMaxWaitingCalls = 4096;

  // `before_read` (may be empty) is called on the reader's thread with each
  // call's size before it is read; it may block that reader.
  explicit CallReader(std::function<void(std::size_t)> before_read);
  ~CallReader();
  CallReader(const CallReader&) = delete;
  CallReader& operator=(const CallReader&) = delete;

  // The call's text is its parts' texts joined. Any thread; never waits for
  // a read. False when the bound is reached.
  bool submit(std::vector<Part> parts, Done done);

 private:
  struct Job {
    std::vector<Part> parts;
    std::size_t size = 0;
    Done done;
  };

  void loop();

  std::function<void(std::size_t)> before_read_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  std::size_t waiting_bytes_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vk::framework::gtk
