#pragma once
// How a child process ended and how a process is named, on both platforms.
#include <optional>

#ifdef _WIN32
#include <cstdint>
#else
#include <sys/types.h>
#endif

namespace vk::platform {

#ifdef _WIN32
using ProcessId = std::uint32_t;
#else
using ProcessId = pid_t;
#endif

// How a reaped child ended: exactly one of the two is set, except when the
// way it ended could not be learnt (both absent). Windows has no signals: a
// child always ends with a code there, and a child we killed with
// kKilledExitCode.
struct ExitStatus {
  std::optional<int> code;    // it called exit() with this code
  std::optional<int> signal;  // a signal ended it
};

// The exit code a killed child or process tree reports on Windows: 128 plus
// the number of SIGKILL, as a shell reports a killed child.
inline constexpr int kKilledExitCode = 128 + 9;

}  // namespace vk::platform
