/*
 * Compares an entry's owner with the effective user through lstat, so a link is judged itself; a
 * failed lstat gives false.
 */
#include "platform/file_owner.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace vk::platform {

bool entry_owned_by_current_user(const std::filesystem::path& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && status.st_uid == ::geteuid();
}

// Modes 0750 and 0500 both fail.
bool folder_private_to_current_user(const std::filesystem::path& path) noexcept {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
         status.st_uid == ::geteuid() && (status.st_mode & 0777) == 0700;
}

}  // namespace vk::platform
