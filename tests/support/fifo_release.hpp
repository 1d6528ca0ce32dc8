#pragma once
// Opens a FIFO for writing once the hang bound has passed without finish(),
// which ends an open for reading that waits on it, so that a test that would
// hang on the FIFO ends instead; finish() says whether it had to. Nothing to
// open on Windows, which has no FIFOs in its file systems.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "support/wait.hpp"

namespace vk::testing {

class FifoRelease {
 public:
  explicit FifoRelease(std::filesystem::path fifo)
      : thread_([this, fifo = std::move(fifo)] {
          std::unique_lock lock(mutex_);
          if (changed_.wait_for(lock, kHangBound, [this] { return done_; })) return;
          released_ = true;
#ifndef _WIN32
          const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0) ::close(fd);
#endif
        }) {
  }
  FifoRelease(const FifoRelease&) = delete;
  FifoRelease& operator=(const FifoRelease&) = delete;
  ~FifoRelease() { (void)finish(); }

  bool finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) join_within(thread_, "the FIFO release");
    return released_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  bool released_ = false;
  std::thread thread_;
};

}  // namespace vk::testing
