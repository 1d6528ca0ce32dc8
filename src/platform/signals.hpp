#pragma once
// Process-wide signal dispositions the program sets once at start.
#include <signal.h>

namespace vk::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket
// whose reader is gone fails with EPIPE instead of ending the program. Call it
// at the very start of main (the desktop program and vk-invoke), before any
// thread or child process exists. Later calls do nothing. Ignored signals
// stay ignored across exec, so a spawn puts SIGPIPE back to its default in
// the child (spawn_owned_process_tree does).
void ignore_sigpipe_once() noexcept;

// SIGINT and SIGTERM taken as requests to end the program, by one thread that
// waits for them instead of a handler that interrupts whatever runs.
class ExitSignals {
 public:
  // Blocks both in the calling thread; every thread it starts afterwards
  // inherits the block. Call at the very start of main, before any thread
  // exists. Children spawned by the platform layer get an empty mask back.
  [[nodiscard]] static ExitSignals block() noexcept;

  // Installs process-wide handlers for both that pass a signal the kernel
  // handed to a thread without the block (threads a library started before
  // main) on to the thread that waits; one that comes before any thread
  // waits is remembered for become_waiter. Call once, right after block().
  void forward_to_waiter() const noexcept;

  // Makes the calling thread the one forwarded signals go to; true when a
  // signal came before it. Call once, from the thread that then calls wait().
  [[nodiscard]] bool become_waiter() const noexcept;

  // Waits for the next SIGINT or SIGTERM and returns its number. Any thread.
  [[nodiscard]] int wait() const noexcept;

 private:
  sigset_t set_{};
};

}  // namespace vk::platform
