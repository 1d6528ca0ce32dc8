#pragma once
// The requests to end the program that the system delivers (SIGINT and
// SIGTERM on Linux; a console's Ctrl+C, Ctrl+Break, closing, logoff and
// shutdown on Windows), taken by one thread that waits for them instead of
// a handler that interrupts whatever runs; and the process-wide dispositions
// the program sets once at start.
#include <optional>
#include <string>

namespace vk::platform {

// One request to end the program, as the system delivered it.
struct ExitRequest {
  // The signal's number (SIGINT, SIGTERM) on Linux; the console control
  // event's (CTRL_C_EVENT, CTRL_CLOSE_EVENT, ...) on Windows.
  int number = 0;
  // The process that sent it, where the system tells: on Linux a kill or
  // sigqueue from a process names it, a terminal's Ctrl+C (sent by the
  // kernel) does not; Windows never tells.
  std::optional<long> sender;
};

// The request in a few words, for the line that says why the program ends:
// "SIGTERM from process 4242 (bash)", "SIGINT", "Ctrl+C on the console". The
// sender's name is the system's (Linux: /proc/PID/comm, its unprintable
// bytes as '?'), left out when the process is gone. Reads a small file: any
// thread but the main one.
[[nodiscard]] std::string describe_exit_request(const ExitRequest& request);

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
  // before main) on to the thread that waits, its sender with it. Windows:
  // installs the console control handler. A request that comes before any
  // thread waits is remembered for become_waiter. Call once, right after
  // block().
  void forward_to_waiter() const noexcept;

  // Makes the calling thread the one requests go to; returns the request that
  // came before it, if one did (which wait() then does not report again).
  // Call once, from the thread that then calls wait().
  [[nodiscard]] std::optional<ExitRequest> become_waiter() const noexcept;

  // Blocks until the next request and returns it. No bound: the waiter waits
  // for the life of the process.
  [[nodiscard]] ExitRequest wait() const noexcept;
};

}  // namespace vk::platform
