#pragma once
// The few file-system operations the checks on application-data folders need,
// as values instead of exceptions.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "platform/os_handle.hpp"

namespace vk::platform {

// Creates the folder and any missing parents; an existing folder is fine.
[[nodiscard]] Expected<void, std::error_code> make_directories(const std::filesystem::path& path);

// The entries directly inside a folder (full paths), in the order the
// system lists them. Failing to open the listing or to read any entry fails
// the whole listing.
[[nodiscard]] Expected<std::vector<std::filesystem::path>, std::error_code> list_directory(
    const std::filesystem::path& path);

// Removes a directory entry that is not a folder; a link is removed itself,
// never its target (on Windows also a link or junction to a folder). A
// folder fails with EISDIR.
[[nodiscard]] Expected<void, std::error_code> remove_entry(const std::filesystem::path& path);

// True when the path's metadata can be read following links (an existing
// file, or a link to one); any error counts as false.
[[nodiscard]] bool exists_following_links(const std::filesystem::path& path);

// True only when the entry itself (a link not followed) does not exist, a
// missing parent folder included; any other failure to look counts as false.
[[nodiscard]] bool entry_missing(const std::filesystem::path& path);

// The file-name ending of a program: ".exe" on Windows, none on Linux.
#ifdef _WIN32
inline constexpr std::string_view kProgramSuffix = ".exe";
#else
inline constexpr std::string_view kProgramSuffix{};
#endif

// The file name of the program called `program`: with kProgramSuffix, since
// CreateProcessW adds no extension to a program named by its path.
[[nodiscard]] inline std::string program_file_name(std::string_view program) {
  std::string name(program);
  name += kProgramSuffix;
  return name;
}

// The path of the running executable (/proc/self/exe on Linux,
// GetModuleFileNameW on Windows); the system's error when it cannot be read.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> executable_path();

// A file open for reading, closed when dropped. Move-only; one owner.
class ReadOnlyFile {
 public:
  explicit ReadOnlyFile(OsHandle handle) noexcept : handle_(std::move(handle)) {}

  // One read into `buffer`: the number of bytes read, 0 at the end of the
  // file. A read interrupted by a signal (EINTR) is retried here, so callers
  // never see it; every other failure is returned. Reading a folder fails
  // (EISDIR).
  [[nodiscard]] Expected<std::size_t, std::error_code> read_some(std::span<std::uint8_t> buffer);

 private:
  OsHandle handle_;
};

// Opens `path` for reading, following links.
[[nodiscard]] Expected<ReadOnlyFile, std::error_code> open_file_for_reading(
    const std::filesystem::path& path);

// Opens `path` for reading unless its last component is a link (on Windows
// any reparse point): ELOOP then.
[[nodiscard]] Expected<ReadOnlyFile, std::error_code> open_file_for_reading_no_follow(
    const std::filesystem::path& path);

// Whether a read follows a link at the path's last component.
enum class FinalLink {
  Follow,
  Refuse,  // ELOOP
};

// A regular file open for reading, with the size it had when opened.
struct RegularFile {
  ReadOnlyFile file;
  std::uint64_t size = 0;
};

// Opens `path` for reading only if it is a regular file, and without ever
// blocking: a FIFO, a device or a socket is opened non-blocking (so no
// writer or hardware is waited for) and refused at once. Errors: ELOOP for a
// final link with FinalLink::Refuse, EISDIR for a folder, EINVAL for any other
// entry that is not a regular file, or the system's error of the open.
[[nodiscard]] Expected<RegularFile, std::error_code> open_regular_file(
    const std::filesystem::path& path, FinalLink links);

// Reads `file` from where it stands to its end, one `buffer` at a time,
// handing each chunk read to `chunk` (callable with a
// std::span<const std::uint8_t>, returning true to go on, false to stop
// there). The read's error, if one fails.
template <typename Chunk>
[[nodiscard]] Expected<void, std::error_code> read_to_end(ReadOnlyFile& file,
                                                          std::span<std::uint8_t> buffer,
                                                          Chunk&& chunk) {
  for (;;) {
    auto n = file.read_some(buffer);
    if (!n) return unexpected(n.error());
    if (*n == 0) return {};
    if (!chunk(std::span<const std::uint8_t>(buffer.data(), *n))) return {};
  }
}

// The whole content of the regular file at `path` (opened as
// open_regular_file does), if it holds at most `limit` bytes. Errors: those
// of open_regular_file; EFBIG when the file is longer than `limit` (told
// from its size before anything is read, or from the bytes read, for a file
// that grows); the read's error. Reads at most `limit` + 1 bytes.
[[nodiscard]] Expected<std::string, std::error_code> read_regular_file(
    const std::filesystem::path& path, std::size_t limit, FinalLink links);

// The longest file name (one path component) the system takes: 255 bytes on
// Linux, 255 UTF-16 code units on Windows.
inline constexpr std::size_t kMaxFileNameLength = 255;

// The length of a file name given as well-formed UTF-8, in the units of
// kMaxFileNameLength: bytes on Linux, UTF-16 code units on Windows.
[[nodiscard]] inline std::size_t file_name_length(std::string_view utf8_name) noexcept {
#ifdef _WIN32
  std::size_t units = 0;
  for (const char c : utf8_name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // continuation byte
    units += byte >= 0xF0 ? 2 : 1;        // a four-byte sequence is a surrogate pair
  }
  return units;
#else
  return utf8_name.size();
#endif
}

// How `write_file_synced` makes its file.
enum class FileCreation {
  Replace,    // a new file, or an existing one emptied (a link at the end followed)
  Exclusive,  // a new file only: EEXIST for any entry there, a link included
};

// Permission bits on Linux (those of mode_t's low twelve). Windows keeps no
// such bits: a file there takes the access its folder passes on.
using FilePermissions = std::uint32_t;

// Writes all of `content` to the file at `path` and has the system put it on
// the disk before the file is closed (fsync; FlushFileBuffers). Errors: the
// system's, of the open, setting the permissions, a write, the flush or the
// close; whatever was made is left as it is then. Without `permissions` a new
// file gets the default ones (0644 before the umask on Linux); with them, on
// Linux, the file is made with no more than those and then given exactly
// those (the umask does not narrow them) before anything is written, so
// content meant for its owner alone is never readable by anyone else. Windows
// ignores `permissions`.
[[nodiscard]] Expected<void, std::error_code> write_file_synced(
    const std::filesystem::path& path, std::string_view content, FileCreation creation,
    std::optional<FilePermissions> permissions = std::nullopt);

// The permission bits of the entry at `path` (a link itself, not followed).
// Windows keeps none: ENOTSUP there. The system's error otherwise.
[[nodiscard]] Expected<FilePermissions, std::error_code> entry_permissions(
    const std::filesystem::path& path);

// Renames `from` to `to`, replacing what is at `to` (a link there itself,
// never its target). The system's error.
[[nodiscard]] Expected<void, std::error_code> rename_entry(const std::filesystem::path& from,
                                                           const std::filesystem::path& to);

// The system's temporary folder, which must be a folder: on Linux `TMPDIR`
// when it is set and not empty (an empty one counts as unset, as for other
// programs), /tmp otherwise; on Windows the folder GetTempPathW names. The
// system's error when it is not a folder.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> temporary_folder();

// Makes a new folder under `parent` named `prefix` and a random part, which
// only this user can enter, list or change: mode 0700 on Linux; on Windows a
// protected access list granting this user alone (nothing inherited from
// `parent`). The system's error when none can be made.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> make_private_folder(
    const std::filesystem::path& parent, std::string_view prefix);

// Opens the file at `path` for reading such that, while the handle lives, no
// one can open it for writing, rename it or delete it. On Windows the share
// mode does that (such opens fail with a sharing violation); on Linux nothing
// can, and the handle is a plain read-only one (a private folder keeps others
// out there). The system's error of the open.
[[nodiscard]] Expected<ReadOnlyFile, std::error_code> open_file_denying_writes(
    const std::filesystem::path& path);

// Gives the regular file at `path` a file of its own when it has more than
// one name (a hard link), so that what is written to it from then on reaches
// no other name: its content is copied to a new file at `temporary` (which
// must not exist; on the same file system as `path`), with the original's
// permission bits and owner (on Linux; changing the owner needs the rights
// the system asks for), put on the disk, and renamed over `path`; then the
// folder of `path` is synced. The other names keep the old file, unchanged.
// The entry at `path` is opened without following a link and must be a
// regular file (ELOOP, EISDIR, EINVAL otherwise, as open_regular_file); when
// it no longer is the entry that was copied at the moment of the rename
// (replaced meanwhile), nothing is renamed (ESTALE; on Windows
// ERROR_FILE_INVALID). A failure before the
// rename removes `temporary` and leaves `path` as it was; one of the folder's
// sync comes after the rename. Blocking (reads and writes the whole file);
// not for two callers on one path at once.
[[nodiscard]] Expected<void, std::error_code> copy_to_own_file(
    const std::filesystem::path& path, const std::filesystem::path& temporary);

// Has the system put a folder's entries (a rename into it, say) on the disk:
// fsync on the folder on Linux. On Windows nothing is to be done: NTFS
// commits a rename through its log, and flushing a folder's handle needs
// rights a user does not have. The system's error.
[[nodiscard]] Expected<void, std::error_code> sync_folder(const std::filesystem::path& folder);

// Whether the file system holding `path` (an existing entry, followed if a
// link) is mounted read-only, so that no file on it can be created or
// changed: statvfs's ST_RDONLY on Linux, FILE_READ_ONLY_VOLUME of the volume
// on Windows. The system's error when it cannot be told.
[[nodiscard]] Expected<bool, std::error_code> file_system_read_only(
    const std::filesystem::path& path);

}  // namespace vk::platform
