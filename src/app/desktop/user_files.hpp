#pragma once
// Files in the user's folders that the shell reads back and rewrites: the
// documents, the legacy key-store files, the install identity. Each read
// takes a bounded, regular, link-free file; each write makes a fresh file
// (never one written through a link or into an entry someone else made) and
// renames it into place, so a reader or a crash sees the old or the new
// content whole. Every function blocks on the file system and takes no lock:
// two threads rewriting the same file race as their renames do (the last
// rename wins), each file still whole.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "platform/file_system.hpp"

namespace vk::app {

// `target` with its full file name followed by `suffix` (".tmp", ".bak").
[[nodiscard]] std::filesystem::path sibling_path(const std::filesystem::path& target,
                                                 std::string_view suffix);

// The whole content of a regular file in the user's folders, at most `limit`
// bytes. A link at the path's end is not followed (ELOOP); a folder (EISDIR)
// or any other entry that is not a regular file (EINVAL) is refused at once,
// without waiting on it; a longer file fails with EFBIG. Other errors are
// the system's.
[[nodiscard]] Expected<std::string, std::error_code> read_user_file(
    const std::filesystem::path& path, std::size_t limit);

// Makes `path` a new regular file holding `content`, flushed to disk
// (fsync). What was left there before is removed first when it is a regular
// file or a link (the link itself, never what it names); a folder or any
// other entry is left alone and the write fails (EEXIST). The file is
// created exclusively and never through a link, so nothing outside the
// folder is ever written. With `permissions` it is made with exactly those
// (as platform::write_file_synced makes it) before anything is written.
[[nodiscard]] Expected<void, std::error_code> write_fresh_file(
    const std::filesystem::path& path, std::string_view content,
    std::optional<platform::FilePermissions> permissions = std::nullopt);

// Renames `from` over `to` and flushes the folder of `to`, so the rename
// survives a crash. A folder that cannot be flushed does not fail it.
[[nodiscard]] Expected<void, std::error_code> rename_synced(const std::filesystem::path& from,
                                                            const std::filesystem::path& to);

// Puts `content` in place at `target` through `temporary`, which
// write_fresh_file makes (with `permissions`) and rename_synced renames over
// the target (a link there is replaced, never followed). On failure the
// target is untouched and the temporary is removed, unless it was an entry
// we did not make (a folder, a FIFO: EEXIST), which stays. The errors of
// write_fresh_file and rename_synced.
[[nodiscard]] Expected<void, std::error_code> replace_file(
    const std::filesystem::path& temporary, const std::filesystem::path& target,
    std::string_view content, std::optional<platform::FilePermissions> permissions = std::nullopt);

// The owner's read and write, and no more: a file that holds a secret.
inline constexpr platform::FilePermissions kOwnerReadWrite = 0600;

// The permissions a rewrite of the secret-holding file at `path` takes: those
// of the entry there now narrowed to kOwnerReadWrite (never more open than the
// file it replaces, never open beyond its owner), or kOwnerReadWrite when
// there is none or they cannot be read. Windows keeps no such bits (see
// platform::FilePermissions).
[[nodiscard]] platform::FilePermissions secret_file_permissions(const std::filesystem::path& path);

}  // namespace vk::app
