/*
 * Tells what entry a path names, its link-free form, whether it contains "..", and its file URL.
 * The first two ask the file system and return failures as values; the others use only the path's
 * text.
 */
#include "platform/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace vk::platform {

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  struct stat info {};
  // lstat does not follow a final link, so a dangling one is still Link, not Missing.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return EntryKind::Missing;
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Directory;
  if (S_ISREG(info.st_mode)) return EntryKind::RegularFile;
  return EntryKind::Other;
}

Expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return unexpected(error);
  return resolved;
}

bool has_parent_component(const std::filesystem::path& path) {
  for (const auto& part : path) {
    // Whole components are compared: "a/../b" matches, "a..b" does not.
    if (part == "..") return true;
  }
  return false;
}

std::optional<std::string> file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  // Unsigned, so bytes from 0x80 up cannot give a negative index into kHex.
  for (const unsigned char c : path.native()) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                            c == '~' || c == '/';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: a space, 0x20, becomes "%20".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace vk::platform
