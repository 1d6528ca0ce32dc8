#include "platform/database_files_backend.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "common/fatal.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {
namespace {

// Our VFS: SQLite's "unix" with the main file's name resolved as below. Its
// opens go through the unix VFS's table of system calls, whose "open" is
// replaced by open_database_file; that table serves every unix VFS.
constexpr const char* kVfsName = "vk-files";
constexpr const char* kUnixVfsName = "unix";

// Where a path's last component begins, and its folder (".", "/" or the text
// before the last slash) copied into `folder`. False when the folder does not
// fit.
bool split_path(std::string_view path, std::array<char, PATH_MAX>& folder, std::size_t& leaf) {
  const std::size_t slash = path.rfind('/');
  std::string_view folder_text;
  if (slash == std::string_view::npos) {
    folder_text = ".";
    leaf = 0;
  } else {
    folder_text = slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    leaf = slash + 1;
  }
  if (folder_text.size() >= folder.size()) return false;
  std::memcpy(folder.data(), folder_text.data(), folder_text.size());
  folder[folder_text.size()] = '\0';
  return true;
}

// The descriptor, or -1 with the reason in `error`. Nothing here allocates:
// it runs inside SQLite's calls, which expect a system call.
int open_checked(const char* path, int flags, int mode, int& error) {
  const std::string_view whole(path);
  std::array<char, PATH_MAX> folder_name{};
  std::size_t leaf_at = 0;
  if (!split_path(whole, folder_name, leaf_at)) {
    error = ENAMETOOLONG;
    return -1;
  }
  // A folder swapped for a link after SQLite resolved the path is refused;
  // the folders above it are the system's to resolve.
  const UniqueFd folder(
      ::open(folder_name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) {
    error = errno;
    return -1;
  }
  const char* leaf = path + leaf_at;
  // Without waiting: opening a FIFO for reading would wait for a writer.
  UniqueFd fd(::openat(folder.get(), leaf, flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd) {
    error = errno;
    return -1;
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) {
    error = errno;
    return -1;
  }
  if (S_ISDIR(info.st_mode)) {
    error = EISDIR;
    return -1;
  }
  if (!S_ISREG(info.st_mode)) {
    error = ENXIO;
    return -1;
  }
  if (detail::is_database_companion(whole.substr(leaf_at)) && info.st_nlink != 1) {
    error = EMLINK;
    return -1;
  }
  if ((flags & O_NONBLOCK) == 0) {
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
      error = errno;
      return -1;
    }
  }
  return fd.release();
}

// In place of open(2) for SQLite. The unix VFS asks for O_NOFOLLOW on the
// files of a database (main file, journals, WAL, shared-memory index) and on
// none of its other opens (the folder it syncs after making a journal, its
// random source, /dev/null), which go to the system unchanged.
int open_database_file(const char* path, int flags, int mode) {
  if ((flags & O_NOFOLLOW) == 0) return ::open(path, flags, mode);
  int error = 0;
  const int fd = open_checked(path, flags, mode, error);
  // Set last: closing the folder's descriptor may change errno.
  if (fd < 0) errno = error;
  return fd;
}

// The unix VFS resolves every link of a database's path, the last component
// included, and opens what the link names. Here the folder is resolved as it
// does, and the last component is kept as given, so that a link there reaches
// the open and is refused by O_NOFOLLOW.
int full_pathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
  sqlite3_vfs* unix_vfs = sqlite3_vfs_find(kUnixVfsName);
  const std::string_view whole(name);
  std::array<char, PATH_MAX> folder{};
  std::size_t leaf_at = 0;
  if (!split_path(whole, folder, leaf_at))
    return unix_vfs->xFullPathname(unix_vfs, name, size, out);
  const std::string_view leaf = whole.substr(leaf_at);
  if (leaf.empty() || leaf == "." || leaf == "..")
    return unix_vfs->xFullPathname(unix_vfs, name, size, out);
  int rc = SQLITE_OK;
  if (std::string_view(folder.data()) == "/") {
    out[0] = '\0';
  } else {
    rc = unix_vfs->xFullPathname(unix_vfs, folder.data(), size, out);
    if (rc != SQLITE_OK && rc != SQLITE_OK_SYMLINK) return rc;
  }
  const std::size_t used = std::strlen(out);
  if (used + 1 + leaf.size() + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  out[used] = '/';
  std::memcpy(out + used + 1, leaf.data(), leaf.size());
  out[used + 1 + leaf.size()] = '\0';
  return rc;
}

}  // namespace

namespace detail {

void install_database_file_checks() {
  sqlite3_vfs* unix_vfs = replace_system_call(
      kUnixVfsName, "open", reinterpret_cast<sqlite3_syscall_ptr>(&open_database_file));
  // SQLite keeps the VFS for the life of the process.
  static sqlite3_vfs vfs = *unix_vfs;
  vfs.pNext = nullptr;
  vfs.zName = kVfsName;
  vfs.xFullPathname = full_pathname;
  check_invariant(sqlite3_vfs_register(&vfs, 1) == SQLITE_OK, "SQLite refused the files' VFS");
}

}  // namespace detail
}  // namespace vk::platform
