#include "spatial/file_checks.hpp"

#include "common/utf8.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/path_text.hpp"

namespace vk::spatial {
namespace {

bool is_staging_name(const std::filesystem::path& entry) {
  const auto utf8 = platform::utf8_path(entry.filename());
  if (!utf8) return false;
  const std::string& name = *utf8;
  return name.size() >= kStagingPrefix.size() &&
         std::string_view(name).substr(0, kStagingPrefix.size()) == kStagingPrefix &&
         is_valid_utf8(name);
}

}  // namespace

SpatialResult<void> check_not_reparse_point(const std::filesystem::path& path, bool allow_missing) {
  auto kind = platform::entry_kind(path);
  if (!kind) return unexpected(kIntegrity);
  if (*kind == platform::EntryKind::Missing) {
    if (allow_missing) return {};
    return unexpected(kIntegrity);
  }
  if (*kind != platform::EntryKind::Directory) return unexpected(kIntegrity);
  return {};
}

SpatialResult<void> remove_stale_staging_entries(const std::filesystem::path& temporary_dir) {
  if (auto real = check_not_reparse_point(temporary_dir, false); !real) return real;
  auto canonical_dir = platform::canonical_path(temporary_dir);
  if (!canonical_dir) return unexpected(kIntegrity);
  auto entries = platform::list_directory(temporary_dir);
  if (!entries) return unexpected(kIntegrity);
  for (const auto& entry : *entries) {
    if (!is_staging_name(entry)) continue;
    auto kind = platform::entry_kind(entry);
    if (!kind || *kind == platform::EntryKind::Missing) return unexpected(kIntegrity);
    if (*kind == platform::EntryKind::Directory) continue;
    if (*kind != platform::EntryKind::Link) {
      // Deleting through a folder that was swapped for a link since the walk
      // began would delete elsewhere.
      auto parent = platform::canonical_path(entry.parent_path());
      if (!parent || *parent != *canonical_dir) return unexpected(kIntegrity);
    }
    if (auto real = check_not_reparse_point(temporary_dir, false); !real) return real;
    if (!platform::remove_entry(entry)) return unexpected(kIntegrity);
  }
  return {};
}

SpatialResult<void> ensure_store_directory(const std::filesystem::path& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) return unexpected(kIntegrity);
  if (*kind != platform::EntryKind::Missing && *kind != platform::EntryKind::Directory)
    return unexpected(kIntegrity);
  if (!platform::make_directories(path)) return unexpected(kIntegrity);
  return {};
}

SpatialResult<void> check_store_file_path(const std::filesystem::path& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) return unexpected(kIntegrity);
  if (*kind == platform::EntryKind::Link || *kind == platform::EntryKind::Directory)
    return unexpected(kIntegrity);
  return {};
}

std::array<std::filesystem::path, 3> build_store_file_siblings(
    const std::filesystem::path& database_path) {
  std::array<std::filesystem::path, 3> siblings{database_path, database_path, database_path};
  siblings[0] += "-wal";
  siblings[1] += "-shm";
  siblings[2] += "-journal";
  return siblings;
}

SpatialResult<void> check_store_files(const std::filesystem::path& database_path) {
  if (auto checked = check_store_file_path(database_path); !checked) return checked;
  for (const auto& sibling : build_store_file_siblings(database_path)) {
    if (auto checked = check_store_file_path(sibling); !checked) return checked;
  }
  return {};
}

}  // namespace vk::spatial
