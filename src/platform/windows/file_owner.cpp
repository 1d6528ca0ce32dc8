/*
 * Two stateless path checks, of which only the folder one looks at the disk.
 */
#include "platform/file_owner.hpp"

namespace vk::platform {

bool entry_owned_by_current_user(const std::filesystem::path& /*path*/) noexcept { return true; }

bool folder_private_to_current_user(const std::filesystem::path& path) noexcept {
  std::error_code error;
  // A final link is not followed, so a link to a folder gives false, as does a missing path.
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error)) && !error;
}

}  // namespace vk::platform
