/*
 * Inspects the folders and files around an SQLite database before they are used, and repairs or
 * refuses what is unfit. The folder checks judge an entry by its kind, and the cleanup repeats
 * that check as it deletes. For the database, prepare_store_files walks the file and its three
 * companions, prepare_store_file sorts each by kind and link count, and give_own_file deals with
 * one that has a second name. The copies made there carry the prefix the cleanup looks for, so
 * both must agree on it.
 */
#include "spatial/file_checks.hpp"

#include <cstdio>
#include <string>
#include <utility>

#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "platform/path_text.hpp"
#include "platform/random.hpp"

namespace vk::spatial {
namespace {

// A name that has no UTF-8 form counts as foreign, so the cleanup skips it instead of failing. The
// bare prefix with nothing after it does match.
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
  // A link is a kind of its own, so one that leads to a real directory fails here too, as does a
  // regular file.
  if (*kind != platform::EntryKind::Directory) return unexpected(kIntegrity);
  return {};
}

SpatialResult<void> remove_stale_staging_entries(const std::filesystem::path& temporary_dir) {
  if (auto real = check_not_reparse_point(temporary_dir, false); !real) return real;
  // Taken once, before the listing, as the fixed reference that each entry's parent is compared
  // with later.
  auto canonical_dir = platform::canonical_path(temporary_dir);
  if (!canonical_dir) return unexpected(kIntegrity);
  auto entries = platform::list_directory(temporary_dir);
  if (!entries) return unexpected(kIntegrity);
  for (const auto& entry : *entries) {
    if (!is_staging_name(entry)) continue;
    auto kind = platform::entry_kind(entry);
    // An entry that has vanished since the listing ends the walk as a failure; it is not taken as
    // already cleaned up.
    if (!kind || *kind == platform::EntryKind::Missing) return unexpected(kIntegrity);
    if (*kind == platform::EntryKind::Directory) continue;
    if (*kind != platform::EntryKind::Link) {
      // Deleting through a folder that was swapped for a link since the walk
      // began would delete elsewhere.
      auto parent = platform::canonical_path(entry.parent_path());
      if (!parent || *parent != *canonical_dir) return unexpected(kIntegrity);
    }
    // Repeated before every removal because the folder may change during the walk. For a link this
    // is the only check on its folder, since the parent comparison above is skipped.
    if (auto real = check_not_reparse_point(temporary_dir, false); !real) return real;
    if (!platform::remove_entry(entry)) return unexpected(kIntegrity);
  }
  return {};
}

SpatialResult<void> ensure_store_directory(const std::filesystem::path& path) {
  auto kind = platform::entry_kind(path);
  if (!kind) return unexpected(kIntegrity);
  // Decided before anything is created, so a link or a file at this path is refused with nothing
  // made.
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

// Appending with += extends the file name itself, where /= would add a path component: "a.db"
// becomes "a.db-wal". prepare_store_files picks the entries by index, so their order matters.
std::array<std::filesystem::path, 3> build_store_file_siblings(
    const std::filesystem::path& database_path) {
  std::array<std::filesystem::path, 3> siblings{database_path, database_path, database_path};
  siblings[0] += "-wal";
  siblings[1] += "-shm";
  siblings[2] += "-journal";
  return siblings;
}

namespace {

// The line is put together first and written with one call. A path without a UTF-8 form is shown
// by its file name alone.
void report(const std::filesystem::path& path, std::string_view what) {
  const auto name = platform::utf8_path(path);
  std::string line = "spatial repository: ";
  line += name ? *name : path.filename().string();
  line += ": ";
  line += what;
  line += '\n';
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Returns the error it has just reported, so a caller can refuse in one statement and no refusal
// made through it goes unexplained.
SpatialResult<void> refuse(const std::filesystem::path& path, std::string_view why) {
  report(path, std::string(why) + "; the repository stays locked");
  return unexpected(kIntegrity);
}

// Gives the message and the number, for example "Permission denied (13)" on Linux.
std::string system_words(const std::error_code& error) {
  return error.message() + " (" + std::to_string(error.value()) + ")";
}

// Only Index is treated differently in give_own_file; Database and Journal take the same copying
// path.
enum class StoreFile { Database, Journal, Index };

// A file of its own for a store file with a second name (a backup by hard
// links, say): SQLite writes the database and its journals in place, which
// would change the other name too, and a database changed under its old
// "-wal" is corrupt. The database and a journal keep their content, the
// index goes (SQLite rebuilds it).
SpatialResult<void> give_own_file(const std::filesystem::path& companion, StoreFile role,
                                  const std::filesystem::path& temporary_dir) {
  // Settled before the temporary folder is touched, so removing an index needs no folder and no
  // random name.
  if (role == StoreFile::Index) {
    if (auto removed = platform::remove_entry(companion); !removed)
      return refuse(companion,
                    "has a second name and could not be removed: " + system_words(removed.error()));
    report(companion, "had a second name; removed (it is rebuilt from the -wal)");
    return {};
  }
  if (auto ensured = ensure_store_directory(temporary_dir); !ensured)
    return refuse(companion, "has a second name, and the temporary folder for its copy is unsafe");
  // 16 random bytes become 32 hex digits, so the name has 17 + 32 + 5 = 54 characters. As it
  // begins with the staging prefix, remove_stale_staging_entries can clear a copy left behind by
  // an interruption.
  std::array<std::uint8_t, 16> suffix{};
  if (!platform::fill_random(suffix))
    return refuse(companion, "has a second name, and no random name for its copy could be made");
  const std::filesystem::path staged =
      temporary_dir / (std::string(kStagingPrefix) + to_lower_hex(suffix) + ".copy");
  if (auto copied = platform::copy_to_own_file(companion, staged); !copied)
    return refuse(companion, "has a second name and could not be copied to a file of its own: " +
                                 system_words(copied.error()));
  report(companion, "had a second name; copied to a file of its own, the other name unchanged");
  return {};
}

SpatialResult<void> prepare_store_file(const std::filesystem::path& path, StoreFile role,
                                       const std::filesystem::path& temporary_dir) {
  auto status = platform::entry_status(path);
  if (!status) return refuse(path, "cannot be looked at: " + system_words(status.error()));
  switch (status->kind) {
    // Not an error: SQLite creates the database and its companions when it needs them.
    case platform::EntryKind::Missing:
      return {};
    case platform::EntryKind::Link:
      return refuse(path, "is a link (symbolic link or junction), not a file of its own");
    case platform::EntryKind::Directory:
      return refuse(path, "is a folder, not a file");
    case platform::EntryKind::Other:
      return refuse(path, "is not a regular file (a FIFO, a socket or a device)");
    case platform::EntryKind::RegularFile:
      break;
  }
  // A count of 1 is the entry's own name; 2 or more means another directory entry shares the same
  // content.
  if (status->link_count <= 1) return {};
  return give_own_file(path, role, temporary_dir);
}

}  // namespace

SpatialResult<void> prepare_store_files(const std::filesystem::path& database_path,
                                        const std::filesystem::path& temporary_dir) {
  const auto siblings = build_store_file_siblings(database_path);
  // The pairs hold references to the paths, so `siblings` has to stay alive for as long as this
  // array is used.
  const std::pair<const std::filesystem::path&, StoreFile> files[] = {
      {database_path, StoreFile::Database},
      {siblings[0], StoreFile::Journal},  // "-wal"
      {siblings[1], StoreFile::Index},    // "-shm"
      {siblings[2], StoreFile::Journal},  // "-journal"
  };
  for (const auto& [path, role] : files) {
    // The first refusal ends the loop; files already given their own copy before it stay that way.
    if (auto prepared = prepare_store_file(path, role, temporary_dir); !prepared) return prepared;
  }
  return {};
}

}  // namespace vk::spatial
