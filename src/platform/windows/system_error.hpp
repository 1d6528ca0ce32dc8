#pragma once
// Windows error numbers as the error codes the platform interfaces promise:
// the few that callers tell apart become their errno equivalents (as the
// Linux back ends report them), the rest stay Windows errors.
#include <windows.h>

#include <system_error>

namespace vk::platform::windows {

[[nodiscard]] std::error_code system_error(DWORD error) noexcept;
[[nodiscard]] inline std::error_code last_error() noexcept { return system_error(GetLastError()); }

// Whether `error` says that a name, or a part of its path, names nothing.
[[nodiscard]] bool names_nothing(DWORD error) noexcept;

}  // namespace vk::platform::windows
