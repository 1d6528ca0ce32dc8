/*
 * Wraps the system calls that open, read, write, copy, rename and sync files; functions returning
 * Expected carry the failure as an error code. Descriptors sit in UniqueFd, so an early return
 * closes them, and reads and writes interrupted by a signal are tried again. copy_to_own_file
 * joins several steps: it opens the source, has fill_copy fill a temporary file, renames that over
 * the path and syncs the folder.
 */
#include "platform/file_system.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/environment_variable.hpp"

namespace vk::platform {

// unlink removes a link itself, not its target, and fails on a folder.
Expected<void, std::error_code> remove_entry(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0)
    return unexpected(std::error_code(errno, std::generic_category()));
  return {};
}

// False for a link whose target is gone, and also when stat fails for another reason, such as a
// folder that may not be searched.
bool exists_following_links(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// Only ENOENT counts as missing. A dangling link is an entry, and a failure such as EACCES gives
// false because it does not show that nothing is there.
bool entry_missing(const std::filesystem::path& path) {
  struct stat entry {};
  return ::lstat(path.c_str(), &entry) != 0 && errno == ENOENT;
}

Expected<std::filesystem::path, std::error_code> executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return unexpected(error);
  return path;
}

// May return fewer bytes than the buffer holds; 0 means the end of the file, or an empty buffer.
// Callers that want the whole file read on until 0.
Expected<std::size_t, std::error_code> ReadOnlyFile::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(handle_.get(), buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return unexpected(std::error_code(errno, std::generic_category()));
  }
}

Expected<ReadOnlyFile, std::error_code> open_file_for_reading(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return unexpected(std::error_code(errno, std::generic_category()));
  return ReadOnlyFile(std::move(fd));
}

Expected<ReadOnlyFile, std::error_code> open_file_denying_writes(
    const std::filesystem::path& path) {
  return open_file_for_reading(path);
}

Expected<std::filesystem::path, std::error_code> temporary_folder() {
  std::filesystem::path folder = "/tmp";
  // An unset or empty TMPDIR leaves /tmp. One that names no directory ends in an error, not in a
  // return to /tmp.
  if (auto named = environment_variable("TMPDIR"); named && !named->empty()) folder = *named;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) {
    // `error` is clear when the path exists but is something else, so a code is supplied for that
    // case.
    return unexpected(error ? error : std::make_error_code(std::errc::not_a_directory));
  }
  return folder;
}

Expected<std::filesystem::path, std::error_code> make_private_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
  // mkdtemp overwrites the six X's in place, so the string holds the real name afterwards:
  // /tmp/vk-XXXXXX may become /tmp/vk-a1B2c3.
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp makes it 0700 whatever the umask.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  return std::filesystem::path(pattern);
}

Expected<ReadOnlyFile, std::error_code> open_file_for_reading_no_follow(
    const std::filesystem::path& path) {
  // O_NOFOLLOW concerns the last component only; links among the folders above it are still
  // followed.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return unexpected(std::error_code(errno, std::generic_category()));
  return ReadOnlyFile(std::move(fd));
}

Expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                         FinalLink links) {
  // Non-blocking, so that opening a FIFO waits for no writer; O_NOCTTY, so
  // that a terminal never becomes ours. Neither changes how a regular file
  // reads.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == FinalLink::Refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return unexpected(std::error_code(errno, std::generic_category()));
  struct stat info {};
  // Asked of the descriptor, so the answer is about the file that was opened even if the path is
  // renamed meanwhile. The size returned is the one at this moment.
  if (::fstat(fd.get(), &info) != 0)
    return unexpected(std::error_code(errno, std::generic_category()));
  if (S_ISDIR(info.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(info.st_mode)) return unexpected(std::make_error_code(std::errc::invalid_argument));
  return RegularFile{ReadOnlyFile(std::move(fd)), static_cast<std::uint64_t>(info.st_size)};
}

// A failure after the open leaves the file behind, perhaps partly written. The file's data is
// synced but not its name in the folder, which takes a sync_folder call.
Expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                  std::string_view content, FileCreation creation,
                                                  std::optional<FilePermissions> permissions) {
  // Exclusive fails when anything already has the name, a dangling link included. The other case
  // empties an existing file and follows a link to it.
  const int flags = creation == FileCreation::Exclusive
                        ? O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC
                        : O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const auto last_error = [] { return std::error_code(errno, std::generic_category()); };
  const mode_t mode = permissions ? static_cast<mode_t>(*permissions & 07777) : 0644;
  UniqueFd fd(::open(path.c_str(), flags, mode));
  if (!fd) return unexpected(last_error());
  // The umask may have taken bits away, and an existing file keeps its own.
  if (permissions && ::fchmod(fd.get(), mode) != 0) return unexpected(last_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    // A write may be short: if 4 of 10 bytes went out, the next round starts at offset 4 with 6
    // left.
    written += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return unexpected(last_error());
  // Closed by hand because close can still report a write error. release() comes first so that
  // UniqueFd does not close the same number again.
  if (::close(fd.release()) != 0) return unexpected(last_error());
  return {};
}

Expected<FilePermissions, std::error_code> entry_permissions(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  // Drops the file type: 0100644 becomes 0644.
  return static_cast<FilePermissions>(info.st_mode & 07777);
}

// An existing file at `to` is replaced in one step. Both paths must be on the same file system, or
// rename fails with EXDEV.
Expected<void, std::error_code> rename_entry(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

// Makes created or renamed names in the folder last through a crash. An empty path, which
// parent_path() gives for a bare file name, means the current folder.
Expected<void, std::error_code> sync_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd || ::fsync(fd.get()) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  return {};
}

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

Expected<void, std::error_code> write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

Expected<void, std::error_code> copy_content(int from, int to) {
  std::array<char, 65536> buffer;
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(last_error());
    }
    if (n == 0) return {};
    if (auto written = write_all(to, buffer.data(), static_cast<std::size_t>(n)); !written)
      return written;
  }
}

// The copy made, with the original's owner and permission bits, and on the
// disk; the entry at `path` unchanged since `original` was taken of it.
Expected<void, std::error_code> fill_copy(int source, const struct stat& original, int target,
                                          const std::filesystem::path& path) {
  struct stat made {};
  if (::fstat(target, &made) != 0) return unexpected(last_error());
  // Compared first so that no change of owner, which may need privileges, is asked for when the
  // owner and group already match.
  if ((made.st_uid != original.st_uid || made.st_gid != original.st_gid) &&
      ::fchown(target, original.st_uid, original.st_gid) != 0)
    return unexpected(last_error());
  // After the owner: a change of owner clears the set-id bits.
  if (::fchmod(target, original.st_mode & 07777) != 0) return unexpected(last_error());
  // A mode without write bits, such as 0444, does not stop the copy, since the target's descriptor
  // was opened for writing beforehand.
  if (auto copied = copy_content(source, target); !copied) return copied;
  if (::fsync(target) != 0) return unexpected(last_error());
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return unexpected(last_error());
  // `path` must still name the inode that was opened; otherwise the rename would replace a file
  // put there during the copy.
  if (now.st_dev != original.st_dev || now.st_ino != original.st_ino)
    return unexpected(std::error_code(ESTALE, std::generic_category()));
  return {};
}

}  // namespace

// Gives `path` an inode of its own, while other hard links keep the old one. `temporary` must not
// exist yet and must be on the same file system as `path`, since it is renamed into place.
Expected<void, std::error_code> copy_to_own_file(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary) {
  // As open_regular_file: a FIFO holds nobody, a terminal never becomes ours.
  const UniqueFd source(
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!source) return unexpected(last_error());
  struct stat original {};
  if (::fstat(source.get(), &original) != 0) return unexpected(last_error());
  if (S_ISDIR(original.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(original.st_mode))
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  // Owner-only until the original's bits are given to it.
  UniqueFd target(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // Returns before the clean-up below, so a file that already had the temporary name is not
  // removed.
  if (!target) return unexpected(last_error());
  auto filled = fill_copy(source.get(), original, target.get(), path);
  // Each step runs only if the one before succeeded, so `path` keeps its old file until the
  // rename.
  if (filled && ::close(target.release()) != 0) filled = unexpected(last_error());
  if (filled && ::rename(temporary.c_str(), path.c_str()) != 0) filled = unexpected(last_error());
  if (!filled) {
    target.reset();
    ::unlink(temporary.c_str());
    return filled;
  }
  // The rename has already happened: an error from here means that `path` holds the copy but the
  // new name may not be on the disk.
  return sync_folder(path.parent_path());
}

Expected<bool, std::error_code> file_system_read_only(const std::filesystem::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return unexpected(std::error_code(errno, std::generic_category()));
  }
  // Tells how the file system holding `path` is mounted, not whether this user may write there.
  return (info.f_flag & ST_RDONLY) != 0;
}

}  // namespace vk::platform
