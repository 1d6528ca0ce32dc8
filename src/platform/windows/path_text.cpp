/*
 * Converts native wide paths to byte strings, strictly with an optional result or lossily with a
 * plain string.
 */
#include "platform/path_text.hpp"

#include "platform/windows/wide_text.hpp"

namespace vk::platform {

std::optional<std::string> utf8_path(const std::filesystem::path& path) {
  return windows::narrow(path.native());
}

std::string display_path_bytes(const std::filesystem::path& path) {
  return windows::narrow_lossy(path.native());
}

}  // namespace vk::platform
