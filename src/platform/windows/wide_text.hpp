#pragma once
// UTF-8 and the UTF-16 of the Windows API. Pure functions, thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace vk::platform::windows {

// None when `utf8` is not well-formed UTF-8 or holds a NUL (which would cut a
// name short where the API reads it).
[[nodiscard]] std::optional<std::wstring> widen(std::string_view utf8);

// The exact UTF-8 of `utf16`; none when it holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> narrow(std::wstring_view utf16);

// UTF-8 for display: an unpaired surrogate becomes U+FFFD, so every UTF-16
// text has a text.
[[nodiscard]] std::string narrow_lossy(std::wstring_view utf16);

}  // namespace vk::platform::windows
