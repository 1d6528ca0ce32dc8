#pragma once
// Checks on the folders and files of the spatial repository before anything
// creates or opens them: no link or junction where a real folder or file must
// be. On Linux a symbolic link counts as a link or junction.
#include <array>
#include <filesystem>
#include <string_view>

#include "spatial/spatial_error.hpp"

namespace vk::spatial {

// Names of staging entries begin with this: a new database file is made under
// such a name before it is renamed into place, so a crash's leftover is
// removed by the staging cleanup.
inline constexpr std::string_view kStagingPrefix = ".spatial-staging-";

// The path must be a real directory (not a link); with `allow_missing` a path
// that does not exist passes too. INTEGRITY otherwise, also when its own
// metadata cannot be read.
[[nodiscard]] SpatialResult<void> check_not_reparse_point(const std::filesystem::path& path,
                                                          bool allow_missing);

// Removes the staging entries (names of valid UTF-8 beginning with
// ".spatial-staging-") directly inside the temporary folder: files and links
// (the link itself, never its target); folders stay. The first failure ends
// the walk with INTEGRITY and leaves the entries not yet reached in place.
[[nodiscard]] SpatialResult<void> remove_stale_staging_entries(
    const std::filesystem::path& temporary_dir);

// An existing path must be a real directory; then the directory and any
// missing parents are created. INTEGRITY otherwise.
[[nodiscard]] SpatialResult<void> ensure_store_directory(const std::filesystem::path& path);

// A missing path passes; an existing one must be neither a link nor a
// folder (INTEGRITY, and so is unreadable metadata). Looks at the entry
// without opening it, so a FIFO never holds the caller. A quick answer by
// name only: what SQLite opens is checked again where it opens it, on the
// descriptor it uses (platform/database_files.hpp), which also refuses a
// special file, and a companion with a second name.
[[nodiscard]] SpatialResult<void> check_store_file_path(const std::filesystem::path& path);

// The database file's companions, each its full path text followed by a
// suffix: "-wal", "-shm", "-journal".
[[nodiscard]] std::array<std::filesystem::path, 3> build_store_file_siblings(
    const std::filesystem::path& database_path);

// check_store_file_path on the database file, then on each of its companions;
// the first failure is returned.
[[nodiscard]] SpatialResult<void> check_store_files(const std::filesystem::path& database_path);

}  // namespace vk::spatial
