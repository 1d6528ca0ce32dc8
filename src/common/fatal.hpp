#pragma once
#include <string_view>

namespace vk {

// Ends the process for a broken internal invariant: writes the message to
// standard error and aborts. Never used for bad outside input.
[[noreturn]] void fatal(std::string_view message) noexcept;

// Checks an internal invariant; a false condition is fatal.
inline void check_invariant(bool condition, std::string_view message) noexcept {
  if (!condition) fatal(message);
}

}  // namespace vk
