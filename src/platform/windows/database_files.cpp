#include "platform/database_files_backend.hpp"

#include <sqlite3.h>
#include <windows.h>

#include <string_view>

#include "platform/windows/unique_handle.hpp"

namespace vk::platform {
namespace {

constexpr const char* kWin32VfsName = "win32";

// The reparse-point tag bit that marks a name surrogate: an entry that stands
// for another name (symbolic links, junctions).
constexpr DWORD kNameSurrogateBit = 0x20000000;

// What a refused open leaves as the last error: not one that SQLite's win32
// VFS retries (access denied, sharing and lock violations are).
constexpr DWORD kRefused = ERROR_CANT_ACCESS_FILE;

struct Entry {
  BY_HANDLE_FILE_INFORMATION info{};
  // A reparse point that is not a link (a deduplicated or cloud file): opened
  // as the point itself, its data are not the file's.
  bool other_reparse_point = false;
};

// ERROR_SUCCESS with `entry` filled when the entry behind `handle` may serve
// as the file `name`; otherwise why not. Told from the handle alone.
DWORD check_entry(HANDLE handle, std::wstring_view name, Entry& entry) {
  if (GetFileType(handle) != FILE_TYPE_DISK) return kRefused;
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return GetLastError();
  if (!GetFileInformationByHandle(handle, &entry.info)) return GetLastError();
  const bool reparse_point = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse_point && (tag.ReparseTag & kNameSurrogateBit) != 0) return kRefused;
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return kRefused;
  if (detail::is_database_companion(name) && entry.info.nNumberOfLinks != 1) return kRefused;
  entry.other_reparse_point = reparse_point;
  return ERROR_SUCCESS;
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// In place of CreateFileW for SQLite's win32 VFS, which opens nothing else
// with it than the files of a database.
HANDLE WINAPI create_database_file(LPCWSTR name, DWORD access, DWORD share,
                                   LPSECURITY_ATTRIBUTES security, DWORD disposition, DWORD flags,
                                   HANDLE template_file) {
  windows::UniqueHandle handle(CreateFileW(name, access, share, security, disposition,
                                           flags | FILE_FLAG_OPEN_REPARSE_POINT, template_file));
  if (!handle) return INVALID_HANDLE_VALUE;
  Entry entry;
  if (const DWORD refused = check_entry(handle.get(), name, entry); refused != ERROR_SUCCESS) {
    handle.reset();
    SetLastError(refused);
    return INVALID_HANDLE_VALUE;
  }
  if (!entry.other_reparse_point) return handle.release();
  // Opened again for its data, following the point; kept only if it is still
  // the file that was checked.
  handle.reset();
  windows::UniqueHandle data(
      CreateFileW(name, access, share, security, OPEN_EXISTING, flags, template_file));
  if (!data) return INVALID_HANDLE_VALUE;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(data.get(), &info) || !same_file(info, entry.info)) {
    data.reset();
    SetLastError(kRefused);
    return INVALID_HANDLE_VALUE;
  }
  return data.release();
}

}  // namespace

namespace detail {

void install_database_file_checks() {
  (void)replace_system_call(kWin32VfsName, "CreateFileW",
                            reinterpret_cast<sqlite3_syscall_ptr>(&create_database_file));
}

}  // namespace detail
}  // namespace vk::platform
