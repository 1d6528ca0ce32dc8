#pragma once
// Paths as the text of interfaces that take file names as UTF-8 (SQLite). On
// Linux a path is its bytes; on Windows it is UTF-16, which the narrow
// forms of std::filesystem::path would convert through the ANSI code page.
// Pure functions, thread-safe.
#include <filesystem>
#include <optional>
#include <string>

namespace vk::platform {

// The file name for an interface that reads UTF-8: on Linux the path's bytes
// as they are, on Windows its UTF-16 converted exactly. None on Windows when
// the path holds an unpaired surrogate, which no UTF-8 text names.
[[nodiscard]] std::optional<std::string> utf8_path(const std::filesystem::path& path);

// The path as text to show: on Linux its bytes as they are (the caller
// replaces what is not UTF-8); on Windows its UTF-16 converted, an unpaired
// surrogate becoming U+FFFD.
[[nodiscard]] std::string display_path_bytes(const std::filesystem::path& path);

}  // namespace vk::platform
