#pragma once
// The back ends' half of database_files.hpp: what each (posix/, windows/)
// implements, and what they share (database_files.cpp). Internal to
// vk_database_files.
#include <sqlite3.h>

#include <string_view>

namespace vk::platform::detail {

// Whether `name` (a path or its last component) is a database's companion
// file: it ends in "-journal", "-wal" or "-shm" after at least one other
// character. Allocates nothing: it runs inside SQLite's opens.
[[nodiscard]] bool is_database_companion(std::string_view name) noexcept;
[[nodiscard]] bool is_database_companion(std::wstring_view name) noexcept;

// SQLite's VFS `vfs_name` with its system call `call` replaced by
// `replacement`, for every later open through it. Ends the process if SQLite
// has no such VFS with replaceable system calls, or refuses the replacement
// (a broken build).
sqlite3_vfs* replace_system_call(const char* vfs_name, const char* call,
                                 sqlite3_syscall_ptr replacement);

// The back end's: puts its checks into SQLite's default VFS. Called once per
// process, by the first check_database_file_opens().
void install_database_file_checks();

}  // namespace vk::platform::detail
