#include "platform/file_identity.hpp"

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "platform/file_url_text.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {
namespace {

// The reparse-point tag bit that marks a name surrogate: an entry that stands
// for another name (symbolic links, junctions).
constexpr DWORD kNameSurrogateBit = 0x20000000;

std::error_code system_error(DWORD error) {
  return {static_cast<int>(error), std::system_category()};
}

// The entry's own attributes and reparse tag, the entry opened without
// following a reparse point at its end.
struct OwnAttributes {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
};

Expected<OwnAttributes, DWORD> own_attributes(const std::filesystem::path& path) {
  windows::UniqueHandle handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unexpected(GetLastError());
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &info, sizeof info))
    return unexpected(GetLastError());
  OwnAttributes own{info.FileAttributes, 0};
  if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) own.reparse_tag = info.ReparseTag;
  return own;
}

bool is_link(const OwnAttributes& own) {
  return (own.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (own.reparse_tag & kNameSurrogateBit) != 0;
}

}  // namespace

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  const auto own = own_attributes(path);
  if (!own) {
    if (windows::names_nothing(own.error())) return EntryKind::Missing;
    return unexpected(system_error(own.error()));
  }
  if (is_link(*own)) return EntryKind::Link;
  if ((own->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return EntryKind::Directory;
  if ((own->attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::Other;
  return EntryKind::RegularFile;
}

Expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path) {
  auto kind = entry_kind(path);
  if (!kind) return unexpected(kind.error());
  if (*kind == EntryKind::Missing) return EntryStatus{};
  windows::UniqueHandle handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unexpected(system_error(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return unexpected(system_error(GetLastError()));
  EntryStatus status{*kind, info.nNumberOfLinks, 0};
  if (*kind == EntryKind::RegularFile)
    status.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return status;
}

Expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  windows::UniqueHandle handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle) return unexpected(system_error(GetLastError()));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return unexpected(system_error(GetLastError()));
    if (length < buffer.size()) {
      buffer.resize(length);
      break;
    }
    buffer.resize(length);  // the size needed, terminator included
  }
  // The answer carries the "\\?\" prefix of long paths; a plain drive path
  // is the form the rest of the program compares.
  constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
  constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";
  std::wstring_view view(buffer);
  if (view.substr(0, kLongUncPrefix.size()) == kLongUncPrefix)
    return std::filesystem::path(L"\\\\" + std::wstring(view.substr(kLongUncPrefix.size())));
  if (view.substr(0, kLongPrefix.size()) == kLongPrefix) view.remove_prefix(kLongPrefix.size());
  return std::filesystem::path(std::wstring(view));
}

std::optional<std::string> file_url(const std::filesystem::path& path) {
  if (!path.is_absolute()) return std::nullopt;
  // "file:///C:/folder/file": forward slashes, the drive's colon kept.
  const std::string text = windows::narrow_lossy(path.generic_wstring());
  std::string_view rest = text;
  std::string out = "file:///";
  if (rest.size() >= 2 && rest[1] == ':') {
    append_url_path_bytes(out, rest.substr(0, 1));
    out.push_back(':');
    rest.remove_prefix(2);
  }
  append_url_path_bytes(out, rest);
  return out;
}

Expected<std::optional<DirectoryIdentity>, std::error_code> open_directory_identity(
    const std::filesystem::path& path, IfMissing if_missing) {
  const auto own = own_attributes(path);
  if (!own) {
    if (windows::names_nothing(own.error()) || own.error() == ERROR_DIRECTORY) {
      if (if_missing == IfMissing::Absent) return std::optional<DirectoryIdentity>();
      return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return unexpected(system_error(own.error()));
  }
  if (is_link(*own))
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if ((own->attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return unexpected(std::make_error_code(std::errc::not_a_directory));

  // Held open, the folder may still be moved, but its file index cannot be
  // reused while the handle lives. Opened without following a reparse point,
  // so a link swapped in after the first look is caught below, not followed.
  windows::UniqueHandle handle(CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle) return unexpected(system_error(GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info))
    return unexpected(system_error(GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return unexpected(system_error(GetLastError()));
  if (is_link({tag.FileAttributes, tag.ReparseTag}))
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
    return unexpected(std::make_error_code(std::errc::not_a_directory));
  return std::optional<DirectoryIdentity>(DirectoryIdentity{
      info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
      std::move(handle)});
}

}  // namespace vk::platform
