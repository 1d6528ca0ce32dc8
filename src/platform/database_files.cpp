// What both back ends of the checks inside SQLite's opens share: the
// once-per-process installation, the names of a database's companion files
// and the replacing of a VFS's system call.
#include "platform/database_files.hpp"

#include <algorithm>
#include <string>

#include "common/fatal.hpp"
#include "platform/database_files_backend.hpp"

namespace vk::platform {
namespace detail {
namespace {

template <class Char>
bool ends_in_companion_suffix(std::basic_string_view<Char> name) noexcept {
  for (const std::string_view suffix : {"-journal", "-wal", "-shm"}) {
    if (name.size() > suffix.size() &&
        std::equal(suffix.begin(), suffix.end(), name.end() - suffix.size())) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool is_database_companion(std::string_view name) noexcept {
  return ends_in_companion_suffix(name);
}

bool is_database_companion(std::wstring_view name) noexcept {
  return ends_in_companion_suffix(name);
}

sqlite3_vfs* replace_system_call(const char* vfs_name, const char* call,
                                 sqlite3_syscall_ptr replacement) {
  sqlite3_vfs* vfs = sqlite3_vfs_find(vfs_name);
  if (vfs == nullptr || vfs->iVersion < 3 || vfs->xSetSystemCall == nullptr) {
    fatal("SQLite has no " + std::string(vfs_name) + " VFS with replaceable system calls");
  }
  if (vfs->xSetSystemCall(vfs, call, replacement) != SQLITE_OK) {
    fatal("SQLite's " + std::string(vfs_name) + " VFS refused its " + call + " call");
  }
  return vfs;
}

}  // namespace detail

void check_database_file_opens() {
  static const bool installed = [] {
    detail::install_database_file_checks();
    return true;
  }();
  (void)installed;
}

}  // namespace vk::platform
