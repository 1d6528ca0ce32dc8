#pragma once
// Process-wide signal dispositions the program sets once at start.

namespace vk::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket
// whose reader is gone fails with EPIPE instead of ending the program. Call it
// at the very start of main (the desktop program and vk-invoke), before any
// thread or child process exists. Later calls do nothing. Children start with
// SIGPIPE back at its default: every spawn in src/platform resets it.
void ignore_sigpipe_once() noexcept;

}  // namespace vk::platform
