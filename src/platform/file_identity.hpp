#pragma once
// File identities: what a path names without following a final link, and its
// canonical form. A link or junction is a symbolic link on Linux and a
// reparse point whose tag is a name surrogate on Windows (symbolic links,
// junctions); other reparse points count as what their attributes say.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/expected.hpp"
#ifdef _WIN32
#include "platform/windows/unique_handle.hpp"
#else
#include "platform/unique_fd.hpp"
#endif

namespace vk::platform {

// What holds a directory open: a descriptor on Linux, a handle on Windows.
#ifdef _WIN32
using DirectoryHandle = windows::UniqueHandle;
#else
using DirectoryHandle = UniqueFd;
#endif

enum class EntryKind { Missing, Directory, RegularFile, Link, Other };

// What the path itself is; a final link is not followed. Errors other than
// "does not exist" (access denied, a non-directory on the way) are returned.
[[nodiscard]] Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path);

// What the path itself is, as entry_kind tells it, how many names (hard
// links) the entry has and, for a regular file, its size in bytes; a missing
// entry has no names and no size. Besides, which entry it is and when it
// last changed, to tell whether a path was replaced, written or had its
// metadata changed between two looks: its device and inode (on Windows the
// volume's serial number and the file index), and the times of its last
// write and of its last change of data or metadata, in the system's own
// units, only for comparing (a missing entry has zeros). Only looks at the
// entry's metadata, never opens it for reading or writing, so a FIFO or a
// device is told without waiting on it. Errors as entry_kind's.
struct EntryStatus {
  EntryKind kind = EntryKind::Missing;
  std::uint64_t link_count = 0;
  std::uint64_t size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t modified = 0;
  std::int64_t changed = 0;

  friend bool operator==(const EntryStatus&, const EntryStatus&) = default;
};
[[nodiscard]] Expected<EntryStatus, std::error_code> entry_status(
    const std::filesystem::path& path);

// The canonical absolute path with every link resolved; the path must exist.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> canonical_path(
    const std::filesystem::path& path);

// True when some component of the path is "..".
[[nodiscard]] bool has_parent_component(const std::filesystem::path& path);

// A file URL for an absolute path: "file://" followed by the path with every
// byte outside the unreserved set and "/" percent-encoded, so no character of
// the path can start a query or fragment. Absent for a relative path.
[[nodiscard]] std::optional<std::string> file_url(const std::filesystem::path& path);

// True when `candidate` equals `base` or begins with all of `base`'s
// components, each compared byte for byte (the root included), so "/a/bc" is
// not within "/a/b". Purely lexical: pass canonical paths to compare what they
// name. No file-system access; never fails.
[[nodiscard]] bool path_is_within(const std::filesystem::path& base,
                                  const std::filesystem::path& candidate);

// What identifies a directory apart from its path: its device and inode,
// with the directory held open while the identity lives. Move-only. Holding
// it does not stop the directory from being moved or removed; it keeps the
// inode from being reused, so a directory put in its place is told apart.
// On Windows the device is the volume's serial number and the inode the
// file index.
struct DirectoryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  DirectoryHandle fd;
};

// Whether the two identities name the same directory (same device and inode).
[[nodiscard]] bool same_directory(const DirectoryIdentity& a, const DirectoryIdentity& b) noexcept;

enum class IfMissing { Fail, Absent };

// Opens the directory `path` names, without following a link at its last
// component: the entry itself must be a directory. A path that does not exist
// (ENOENT, or ENOTDIR for a file on the way) gives none with
// IfMissing::Absent and the error ENOENT with IfMissing::Fail. A link gives
// ELOOP, any other entry ENOTDIR; other errors are returned as they are. The
// directory is opened without following a link too, so a link swapped in
// after the first look fails instead of being followed.
[[nodiscard]] Expected<std::optional<DirectoryIdentity>, std::error_code> open_directory_identity(
    const std::filesystem::path& path, IfMissing if_missing);

}  // namespace vk::platform
