#pragma once
// The requests to end the program that the system delivers (SIGINT and
// SIGTERM on Linux; a console's Ctrl+C, Ctrl+Break, closing, logoff and
// shutdown on Windows), taken by one thread that waits for them instead of
// a handler that interrupts whatever runs; and the process-wide dispositions
// the program sets once at start.
namespace vk::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket
// whose reader is gone fails with EPIPE instead of ending the program. Call it
// at the very start of main (the desktop program and vk-invoke), before any
// thread or child process exists. Later calls do nothing. Ignored signals
// stay ignored across exec, so a spawn puts SIGPIPE back to its default in
// the child (spawn_owned_process_tree does). On Windows, which has no such
// signal, it does nothing.
void ignore_sigpipe_once() noexcept;

// Copyable: every copy stands for the same process-wide requests.
class ExitSignals {
 public:
  // Linux: blocks SIGINT and SIGTERM in the calling thread; every thread it
  // starts afterwards inherits the block. Call at the very start of main,
  // before any thread exists. Children spawned by the platform layer get an
  // empty mask back. Windows: makes ready what the handler needs.
  [[nodiscard]] static ExitSignals block() noexcept;

  // Linux: installs process-wide handlers for both signals that pass one the
  // kernel handed to a thread without the block (threads a library started
  // before main) on to the thread that waits. Windows: installs the console
  // control handler. A request that comes before any thread waits is
  // remembered for become_waiter. Call once, right after block().
  void forward_to_waiter() const noexcept;

  // Makes the calling thread the one requests go to; true when one came
  // before it (which wait() then does not report again). Call once, from the
  // thread that then calls wait().
  [[nodiscard]] bool become_waiter() const noexcept;

  // Blocks until the next request and returns its number: the signal's
  // (SIGINT, SIGTERM) on Linux, the console control event's (CTRL_C_EVENT,
  // CTRL_CLOSE_EVENT, ...) on Windows. No bound: the waiter waits for the
  // life of the process.
  [[nodiscard]] int wait() const noexcept;
};

}  // namespace vk::platform
