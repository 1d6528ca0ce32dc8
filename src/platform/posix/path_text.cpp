/*
 * Hands back a path's native bytes unchanged and unchecked, so utf8_path always holds a value.
 */
#include "platform/path_text.hpp"

namespace vk::platform {

std::optional<std::string> utf8_path(const std::filesystem::path& path) { return path.native(); }

std::string display_path_bytes(const std::filesystem::path& path) { return path.native(); }

}  // namespace vk::platform
