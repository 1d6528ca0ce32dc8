#pragma once
// Process file descriptors (Linux 5.4 or later): a handle on one process that
// can never come to mean another, so signalling and reaping through it is
// safe against pid reuse. The descriptor keeps referring to its process after
// the process has been reaped; a signal then fails with ESRCH.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "common/expected.hpp"
#include "platform/exit_status.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {

// A close-on-exec pidfd for `pid`. `pid` must be a child of this process that
// has not been reaped, so that it cannot have been recycled.
[[nodiscard]] Expected<UniqueFd, std::error_code> open_pidfd(pid_t pid);

// Sends `signal` to the process. ESRCH once it has been reaped.
[[nodiscard]] Expected<void, std::error_code> signal_pidfd(int pidfd, int signal);

// Waits for the child to exit and reaps it (waitid with P_PIDFD), retrying
// on EINTR. Returns at once when the pidfd is readable, which it becomes when
// the child has exited. ECHILD when it was reaped already.
[[nodiscard]] Expected<ExitStatus, std::error_code> reap_pidfd(int pidfd);

// Waits up to `timeout` for the process behind `pidfd` to exit, without
// reaping it. True when it has exited; false when the time ran out.
[[nodiscard]] Expected<bool, std::error_code> wait_for_exit(int pidfd,
                                                            std::chrono::milliseconds timeout);

// Reaps the child behind `pidfd` on a detached thread once it exits, so the
// caller never blocks and leaves no zombie. If no thread can be started, a
// child that has already exited is reaped at once and any other stays a
// zombie until the program ends. Never fails; thread-safe.
void reap_in_background(UniqueFd pidfd) noexcept;

}  // namespace vk::platform
