#pragma once
// Starting the running program anew, for a restart the user asked for, and
// ending it at once.
#include <system_error>

#include "common/expected.hpp"

namespace vk::platform {

// Starts this program's own executable again with `argv` (as main got it,
// ending in a null pointer). Linux: replaces the running process in place
// (execv of /proc/self/exe; the process id stays): returns only when that
// fails. Windows: starts a new process with this process's command line and
// returns; the caller then exits. The system's error when nothing was started.
[[nodiscard]] Expected<void, std::error_code> restart_this_program(char** argv) noexcept;

// Ends this process with `status` at once: standard output and error flushed
// first (each unless another thread is writing to it: one blocked on a pipe
// nobody reads would hold the end), then neither exit-time destructors nor
// atexit handlers run, for threads left running that may still use what
// they would tear down. Any thread.
[[noreturn]] void end_this_process_now(int status) noexcept;

}  // namespace vk::platform
