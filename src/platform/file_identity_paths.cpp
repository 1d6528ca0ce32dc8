// The parts of file identities that touch no file system, for both platforms.
#include "platform/file_identity.hpp"

namespace vk::platform {

bool has_parent_component(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

bool path_is_within(const std::filesystem::path& base, const std::filesystem::path& candidate) {
  auto c = candidate.begin();
  for (const auto& part : base) {
    if (c == candidate.end() || c->native() != part.native()) return false;
    ++c;
  }
  return true;
}

bool same_directory(const DirectoryIdentity& a, const DirectoryIdentity& b) noexcept {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace vk::platform
