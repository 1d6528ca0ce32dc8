#pragma once
// The bounded waits the tests use instead of sleeps, on every platform, and
// bounds on the waits that have no timeout of their own (a join, a blocking
// call): a hang ends the test program with a failure that names what hung,
// rather than at CTest's timeout with nothing said.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "support/eventually.hpp"

namespace vk::testing {

// Polls `done` every few milliseconds until it holds or `bound` passes.
inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds bound = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Prints what hung and aborts the test program: its tests fail, and no thread
// left waiting can keep it alive.
[[noreturn]] inline void fail_hung(const std::string& what, std::chrono::milliseconds bound) {
  std::fprintf(
      stderr, "hang: %s did not end within %lld s\n", what.c_str(),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(bound).count()));
  std::fflush(stderr);
  std::abort();
}

// Aborts the test program (fail_hung) when it is still alive `bound` after
// its construction. For a scope that waits on something without a timeout of
// its own. Its destructor ends its watcher thread at once.
class HangGuard {
 public:
  explicit HangGuard(std::string what, std::chrono::milliseconds bound = kHangBound)
      : watcher_([this, what = std::move(what), bound] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!ended_changed_.wait_for(lock, bound, [this] { return ended_; })) {
            fail_hung(what, bound);
          }
        }) {}
  HangGuard(const HangGuard&) = delete;
  HangGuard& operator=(const HangGuard&) = delete;
  ~HangGuard() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    ended_changed_.notify_all();
    watcher_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::thread watcher_;  // last: it starts once the members it reads exist
};

// Joins `thread`, or fails the test program (fail_hung) when it has not ended
// within `bound`.
inline void join_within(std::thread& thread, const std::string& what,
                        std::chrono::milliseconds bound = kHangBound) {
  const HangGuard guard(what, bound);
  thread.join();
}

// The value of `future`, or fails the test program (fail_hung) when it is not
// ready within `bound`. (Failing the test alone would not do: the future of
// std::async blocks in its destructor.)
template <class T>
T get_within(std::future<T> future, const std::string& what,
             std::chrono::milliseconds bound = kHangBound) {
  if (future.wait_for(bound) != std::future_status::ready) fail_hung(what, bound);
  return future.get();
}

}  // namespace vk::testing
