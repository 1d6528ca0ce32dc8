#pragma once
// Starting the running program anew, for a restart the user asked for.
#include <system_error>

#include "common/expected.hpp"

namespace vk::platform {

// Starts this program's own executable again with `argv` (as main got it,
// ending in a null pointer). Linux: replaces the running process in place
// (execv of /proc/self/exe; the process id stays): returns only when that
// fails. Windows: starts a new process with this process's command line and
// returns; the caller then exits. The system's error when nothing was started.
[[nodiscard]] Expected<void, std::error_code> restart_this_program(char** argv) noexcept;

}  // namespace vk::platform
