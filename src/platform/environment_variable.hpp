#pragma once
// This process's environment variables as UTF-8 text. Thread-safe as long as
// nothing in the process changes its environment.
#include <optional>
#include <string>
#include <string_view>

namespace vk::platform {

// The variable's value: on Linux its bytes as they are (the caller checks
// them as text), on Windows its UTF-16 converted exactly (the narrow
// getenv() would convert through the ANSI code page). None when the variable
// is not set, when `name` holds a NUL or "=", and on Windows when the value
// holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

}  // namespace vk::platform
