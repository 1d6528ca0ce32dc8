#include "app/desktop/user_files.hpp"

#include "platform/file_identity.hpp"

namespace vk::app {
namespace fs = std::filesystem;

fs::path sibling_path(const fs::path& target, std::string_view suffix) {
  fs::path sibling = target;
  sibling += std::string(suffix);
  return sibling;
}

Expected<std::string, std::error_code> read_user_file(const fs::path& path, std::size_t limit) {
  return platform::read_regular_file(path, limit, platform::FinalLink::Refuse);
}

Expected<void, std::error_code> write_fresh_file(
    const fs::path& path, std::string_view content,
    std::optional<platform::FilePermissions> permissions) {
  auto kind = platform::entry_kind(path);
  if (!kind) return unexpected(kind.error());
  if (*kind == platform::EntryKind::RegularFile || *kind == platform::EntryKind::Link) {
    if (auto removed = platform::remove_entry(path); !removed) return removed;
  } else if (*kind != platform::EntryKind::Missing) {
    return unexpected(std::make_error_code(std::errc::file_exists));
  }
  // Exclusive and not through a link: an entry planted since the look
  // above fails the write instead of receiving it.
  return platform::write_file_synced(path, content, platform::FileCreation::Exclusive, permissions);
}

Expected<void, std::error_code> rename_synced(const fs::path& from, const fs::path& to) {
  if (auto renamed = platform::rename_entry(from, to); !renamed) return renamed;
  // The rename has happened; a folder that cannot be flushed only weakens
  // what a crash right now would keep, so it does not fail the write.
  (void)platform::sync_folder(to.parent_path());
  return {};
}

Expected<void, std::error_code> replace_file(const fs::path& temporary, const fs::path& target,
                                             std::string_view content,
                                             std::optional<platform::FilePermissions> permissions) {
  auto written = write_fresh_file(temporary, content, permissions);
  if (!written) {
    // An entry we did not make (a folder, a FIFO) is not ours to remove.
    if (written.error() != std::errc::file_exists) (void)platform::remove_entry(temporary);
    return written;
  }
  if (auto renamed = rename_synced(temporary, target); !renamed) {
    (void)platform::remove_entry(temporary);
    return renamed;
  }
  return {};
}

platform::FilePermissions secret_file_permissions(const fs::path& path) {
  const auto old = platform::entry_permissions(path);
  return old ? (*old & kOwnerReadWrite) : kOwnerReadWrite;
}

}  // namespace vk::app
