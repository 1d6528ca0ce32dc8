/*
 * Tells what a path names: its kind, status, canonical form, URL or directory identity. Status and
 * directory identity start from lstat, so a link as the last component is reported or refused,
 * while canonical_path resolves links. entry_kind is entry_status cut down to one field.
 */
#include "platform/file_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "platform/file_url_text.hpp"

namespace vk::platform {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// 2 s and 5 ns give 2'000'000'005. The cast comes first so that the product is taken in 64 bits.
std::int64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

Expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing entry is a success with a default status; other failures, ENOTDIR among them, are
    // errors.
    if (errno == ENOENT) return EntryStatus{};
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  EntryStatus status;
  status.link_count = static_cast<std::uint64_t>(info.st_nlink);
  status.device = static_cast<std::uint64_t>(info.st_dev);
  status.inode = static_cast<std::uint64_t>(info.st_ino);
  status.modified = nanoseconds(info.st_mtim);
  status.changed = nanoseconds(info.st_ctim);
  if (S_ISLNK(info.st_mode)) {
    status.kind = EntryKind::Link;
  } else if (S_ISDIR(info.st_mode)) {
    status.kind = EntryKind::Directory;
  } else if (S_ISREG(info.st_mode)) {
    status.kind = EntryKind::RegularFile;
    // Set for regular files only; other kinds keep the default.
    status.size = static_cast<std::uint64_t>(info.st_size);
  } else {
    status.kind = EntryKind::Other;
  }
  return status;
}

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  auto status = entry_status(path);
  if (!status) return unexpected(status.error());
  return status->kind;
}

Expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::canonical(path, error);
  if (error) return unexpected(error);
  return resolved;
}

std::optional<std::string> file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  std::string out = "file://";
  append_url_path_bytes(out, path.native());
  return out;
}

// Looks at the entry by name first, so that a link, a non-directory and a missing entry each get
// their own error, then opens it and takes the identity from the descriptor.
Expected<std::optional<DirectoryIdentity>, std::error_code> open_directory_identity(
    const std::filesystem::path& path, IfMissing if_missing) {
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      if (if_missing == IfMissing::Absent) return std::optional<DirectoryIdentity>();
      return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return unexpected(std::error_code(error, std::generic_category()));
  }
  if (S_ISLNK(entry.st_mode)) {
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (!S_ISDIR(entry.st_mode)) return unexpected(std::make_error_code(std::errc::not_a_directory));

  // The entry may have changed since the lstat: these flags make the open fail if it is now a link
  // or a file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(last_error());
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0) return unexpected(last_error());
  // The descriptor travels with the numbers: while it is open, the inode cannot be freed and its
  // number given to another directory.
  return std::optional<DirectoryIdentity>(
      DirectoryIdentity{static_cast<std::uint64_t>(opened.st_dev),
                        static_cast<std::uint64_t>(opened.st_ino), std::move(fd)});
}

}  // namespace vk::platform
