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

// The database file and its companions, made fit for SQLite to open, or
// refused (INTEGRITY), in the order of build_store_file_siblings after the
// file itself:
//  - a link, a folder, a special file (a FIFO, a socket, a device), or an
//    entry whose metadata cannot be read (other than a missing one) is
//    refused;
//  - a "-wal" or "-journal" with a second name (a hard link, as a backup
//    made with `cp -al` leaves) is given a file of its own: copied under a
//    staging name in `temporary_dir` (made when missing), put on the disk
//    and renamed over the companion, so its committed writes are kept and
//    nothing reaches the other name; a "-shm" with a second name is removed
//    (SQLite rebuilds it from the "-wal"). One that cannot be is refused.
//    The database file may have more than one name.
// Each refusal and each companion given a file of its own is reported on
// standard error, naming the file and why. Blocking: reads and writes a
// companion's whole content. Only for the process that holds the store's
// files alone (the state held exclusively).
[[nodiscard]] SpatialResult<void> prepare_store_files(const std::filesystem::path& database_path,
                                                      const std::filesystem::path& temporary_dir);

}  // namespace vk::spatial
