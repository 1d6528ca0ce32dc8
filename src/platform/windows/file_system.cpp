#include "platform/file_system.hpp"

#include <windows.h>
// After windows.h.
#include <sddl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/random.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"

namespace vk::platform {
namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Memory the system allocated with LocalAlloc, freed when dropped.
struct LocalMemory {
  explicit LocalMemory(void* memory) : pointer(memory) {}
  ~LocalMemory() {
    if (pointer != nullptr) LocalFree(pointer);
  }
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  void* pointer;
};

// The SID of the user this process runs as, in its text form.
Expected<std::wstring, std::error_code> current_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return unexpected(windows::last_error());
  }
  const windows::UniqueHandle owned_token(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return unexpected(windows::last_error());
  std::vector<std::uint8_t> buffer(size);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    return unexpected(windows::last_error());
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid,
                              &text)) {
    return unexpected(windows::last_error());
  }
  const LocalMemory owned_text(text);
  return std::wstring(text);
}

// The entry's own attributes, without following a reparse point at its end.
Expected<DWORD, std::error_code> own_attributes(const std::filesystem::path& path) {
  windows::UniqueHandle handle(
      CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unexpected(windows::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(windows::last_error());
  return info.dwFileAttributes;
}

}  // namespace

Expected<void, std::error_code> remove_entry(const std::filesystem::path& path) {
  const auto attributes = own_attributes(path);
  if (!attributes) return unexpected(attributes.error());
  const bool folder = (*attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool link = (*attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (folder && !link) return unexpected(std::make_error_code(std::errc::is_a_directory));
  // A link or junction to a folder is itself a folder entry: removing it as
  // one takes the link away and leaves its target alone.
  const BOOL removed = folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
  if (!removed) return unexpected(windows::last_error());
  return {};
}

bool exists_following_links(const std::filesystem::path& path) {
  const windows::UniqueHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                                 nullptr));
  return handle.valid();
}

bool entry_missing(const std::filesystem::path& path) {
  // The attributes of the entry itself: a reparse point at the end is not
  // followed.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

Expected<std::filesystem::path, std::error_code> executable_path() {
  // The result is cut short, not failed, when the buffer is too small.
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return unexpected(windows::last_error());
    if (length < buffer.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32'768)
      return unexpected(windows::system_error(ERROR_FILENAME_EXCED_RANGE));
    buffer.resize(buffer.size() * 2);
  }
}

Expected<std::size_t, std::error_code> ReadOnlyFile::read_some(std::span<std::uint8_t> buffer) {
  const auto size =
      static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
  DWORD read = 0;
  if (ReadFile(handle_.get(), buffer.data(), size, &read, nullptr)) return std::size_t{read};
  const DWORD error = GetLastError();
  // A folder opens (as on Linux) but reads fail, as EISDIR does there.
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileInformationByHandle(handle_.get(), &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  // A pipe whose writer is gone has simply ended.
  if (error == ERROR_BROKEN_PIPE) return std::size_t{0};
  return unexpected(windows::system_error(error));
}

Expected<ReadOnlyFile, std::error_code> open_file_for_reading(const std::filesystem::path& path) {
  // Backup semantics let a folder open, so that reading it fails as on Linux
  // rather than the open. The handle is not inheritable.
  OsHandle handle(CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return unexpected(windows::last_error());
  return ReadOnlyFile(std::move(handle));
}

Expected<ReadOnlyFile, std::error_code> open_file_denying_writes(
    const std::filesystem::path& path) {
  // Others may read it too (the installer does), but neither write, rename
  // nor delete it while this handle lives.
  OsHandle handle(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle) return unexpected(windows::last_error());
  return ReadOnlyFile(std::move(handle));
}

Expected<std::filesystem::path, std::error_code> temporary_folder() {
  std::error_code error;
  auto folder = std::filesystem::temp_directory_path(error);
  if (error) return unexpected(error);
  return folder;
}

Expected<std::filesystem::path, std::error_code> make_private_folder(
    const std::filesystem::path& parent, std::string_view prefix) {
  auto sid = current_user_sid();
  if (!sid) return unexpected(sid.error());
  // Protected ("P"): nothing inherited from the parent; this user alone,
  // with full control over the folder and everything made in it.
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + *sid + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return unexpected(windows::last_error());
  }
  const LocalMemory owned(descriptor);
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  std::error_code error = std::make_error_code(std::errc::file_exists);
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (!fill_random(bytes)) return unexpected(std::make_error_code(std::errc::io_error));
    std::wstring name = std::filesystem::path(prefix).native();
    for (const std::uint8_t byte : bytes) name += L"0123456789abcdef"[byte % 16];
    const std::filesystem::path folder = parent / name;
    if (CreateDirectoryW(folder.c_str(), &attributes)) return folder;
    error = windows::last_error();
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  return unexpected(error);
}

Expected<ReadOnlyFile, std::error_code> open_file_for_reading_no_follow(
    const std::filesystem::path& path) {
  OsHandle handle(CreateFileW(
      path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unexpected(windows::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(windows::last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  return ReadOnlyFile(std::move(handle));
}

Expected<RegularFile, std::error_code> open_regular_file(const std::filesystem::path& path,
                                                         FinalLink links) {
  // Backup semantics let a folder open, so that it is told apart (EISDIR)
  // from an entry that cannot be opened at all.
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
  if (links == FinalLink::Refuse) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  OsHandle handle(
      CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) return unexpected(windows::last_error());
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return unexpected(windows::last_error());
  if (links == FinalLink::Refuse && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return unexpected(std::make_error_code(std::errc::is_a_directory));
  }
  // A pipe or a device (a name like "CON" or "NUL") is not a disk file.
  if (GetFileType(handle.get()) != FILE_TYPE_DISK) {
    return unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::uint64_t size =
      (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return RegularFile{ReadOnlyFile(std::move(handle)), size};
}

Expected<void, std::error_code> write_file_synced(const std::filesystem::path& path,
                                                  std::string_view content, FileCreation creation,
                                                  std::optional<FilePermissions> /*permissions*/) {
  // CREATE_NEW fails on any entry, a link included, without following it.
  const DWORD disposition = creation == FileCreation::Exclusive ? CREATE_NEW : CREATE_ALWAYS;
  windows::UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return unexpected(windows::last_error());
  std::size_t written = 0;
  while (written < content.size()) {
    const auto size = static_cast<DWORD>(
        std::min<std::size_t>(content.size() - written, std::numeric_limits<DWORD>::max()));
    DWORD took = 0;
    if (!WriteFile(file.get(), content.data() + written, size, &took, nullptr)) {
      return unexpected(windows::last_error());
    }
    written += took;
  }
  if (!FlushFileBuffers(file.get())) return unexpected(windows::last_error());
  if (!CloseHandle(file.release())) return unexpected(windows::last_error());
  return {};
}

Expected<FilePermissions, std::error_code> entry_permissions(
    const std::filesystem::path& /*path*/) {
  return unexpected(std::make_error_code(std::errc::not_supported));
}

Expected<void, std::error_code> rename_entry(const std::filesystem::path& from,
                                             const std::filesystem::path& to) {
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return unexpected(windows::last_error());
  }
  return {};
}

namespace {

bool same_entry(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// The copy's content, on the disk, and the entry at `path` still the one
// `original` describes. The file takes the access its folder passes on.
Expected<void, std::error_code> fill_copy(ReadOnlyFile& source,
                                          const BY_HANDLE_FILE_INFORMATION& original,
                                          const std::filesystem::path& path,
                                          const std::filesystem::path& temporary) {
  windows::UniqueHandle target(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!target) return unexpected(windows::last_error());
  std::vector<std::uint8_t> buffer(65536);
  auto copied = read_to_end(source, buffer, [&](std::span<const std::uint8_t> chunk) {
    DWORD took = 0;
    return WriteFile(target.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &took,
                     nullptr) &&
           took == chunk.size();
  });
  if (!copied) return unexpected(copied.error());
  if (!FlushFileBuffers(target.get())) return unexpected(windows::last_error());
  if (!CloseHandle(target.release())) return unexpected(windows::last_error());
  windows::UniqueHandle now(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!now || !GetFileInformationByHandle(now.get(), &info))
    return unexpected(windows::last_error());
  if (!same_entry(info, original)) return unexpected(windows::system_error(ERROR_FILE_INVALID));
  return {};
}

}  // namespace

Expected<void, std::error_code> copy_to_own_file(const std::filesystem::path& path,
                                                 const std::filesystem::path& temporary) {
  Expected<void, std::error_code> filled;
  {
    auto source = open_regular_file(path, FinalLink::Refuse);
    if (!source) return unexpected(source.error());
    windows::UniqueHandle probe(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION original{};
    if (!probe || !GetFileInformationByHandle(probe.get(), &original))
      return unexpected(windows::last_error());
    probe.reset();
    filled = fill_copy(source->file, original, path, temporary);
  }
  // Only now, with the source closed: Windows refuses to rename over a name
  // that any handle still holds open, whatever that handle shares.
  if (filled) filled = rename_entry(temporary, path);
  if (!filled) {
    DeleteFileW(temporary.c_str());
    return filled;
  }
  return {};
}

Expected<void, std::error_code> sync_folder(const std::filesystem::path& /*folder*/) { return {}; }

Expected<bool, std::error_code> file_system_read_only(const std::filesystem::path& path) {
  // The volume's root, found through the path as given (a mounted folder
  // included), names the volume whose flags count.
  std::wstring root(MAX_PATH + 1, L'\0');
  if (!GetVolumePathNameW(path.c_str(), root.data(), static_cast<DWORD>(root.size())))
    return unexpected(windows::system_error(GetLastError()));
  DWORD flags = 0;
  if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
    return unexpected(windows::system_error(GetLastError()));
  return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

}  // namespace vk::platform
