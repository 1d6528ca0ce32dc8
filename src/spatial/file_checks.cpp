#include "spatial/file_checks.hpp"

#include <utility>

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

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;   // overlong
      if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;   // overlong
      if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
    } else {
      return false;
    }
    if (bytes.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char min = k == 1 ? low : 0x80;
      const unsigned char max = k == 1 ? high : 0xBF;
      if (next < min || next > max) return false;
    }
    i += length;
  }
  return true;
}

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

std::array<std::filesystem::path, 2> build_store_file_siblings(
    const std::filesystem::path& database_path) {
  std::filesystem::path wal = database_path;
  std::filesystem::path shm = database_path;
  wal += "-wal";
  shm += "-shm";
  return {std::move(wal), std::move(shm)};
}

}  // namespace vk::spatial
