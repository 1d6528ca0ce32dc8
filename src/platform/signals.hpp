#pragma once
// Process-wide signal dispositions the program sets once at start.

namespace vk::platform {

// Ignores SIGPIPE for the whole process, so that a write to a pipe or socket
// whose reader is gone fails with EPIPE instead of ending the program. Call it
// at the very start of main (the desktop program and vk-invoke), before any
// thread or child process exists. Later calls do nothing. Ignored signals
// stay ignored across exec, so a spawn puts SIGPIPE back to its default in
// the child (spawn_owned_process_tree does).
void ignore_sigpipe_once() noexcept;

}  // namespace vk::platform
