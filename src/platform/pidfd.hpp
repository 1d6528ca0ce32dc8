#pragma once
// Children of this process held through pidfds: waited for with a bound and
// reaped one by one, never through waitpid(-1), so no other child of the
// program is reaped by mistake. SIGCHLD keeps its default disposition.
#include <sys/types.h>

#include <chrono>
#include <system_error>

#include "common/expected.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {

// A close-on-exec pidfd for `child`, a child of this process not yet reaped
// (so its pid cannot have been reused). Errors: the system's.
[[nodiscard]] Expected<UniqueFd, std::error_code> open_pidfd(pid_t child);

// Waits up to `timeout` for the process behind `pidfd` to exit, without
// reaping it. True when it has exited; false when the time ran out.
[[nodiscard]] Expected<bool, std::error_code> wait_for_exit(int pidfd,
                                                            std::chrono::milliseconds timeout);

// Sends `signal` to the process behind `pidfd`; a pidfd never reaches a
// later process that reuses the pid. Errors: the system's (ESRCH once reaped).
[[nodiscard]] std::error_code signal_child(int pidfd, int signal);

// Reaps the child behind `pidfd`, blocking until it exits. Callers make sure
// it exits soon (it has exited, or it was sent SIGKILL). Errors: the system's.
[[nodiscard]] std::error_code reap_child(int pidfd);

// Reaps the child behind `pidfd` on a detached thread once it exits, so the
// caller never blocks and leaves no zombie. If no thread can be started, a
// child that has already exited is reaped at once and any other stays a
// zombie until the program ends. Never fails; thread-safe.
void reap_in_background(UniqueFd pidfd) noexcept;

}  // namespace vk::platform
