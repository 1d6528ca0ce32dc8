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

// Opened for its attributes only, shared with every other opener. With
// `Follow::No` a reparse point at the end of the path is opened itself.
enum class Follow { No, Yes };

Expected<windows::UniqueHandle, DWORD> open_for_attributes(const std::filesystem::path& path,
                                                           Follow follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (follow == Follow::No) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  windows::UniqueHandle handle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, flags, nullptr));
  if (!handle) return unexpected(GetLastError());
  return handle;
}

// What one handle of the entry itself tells: its kind, link count, size and
// file identity, all read from that handle so that no entry swapped in
// between two looks is described.
struct OwnEntry {
  EntryKind kind = EntryKind::Missing;
  BY_HANDLE_FILE_INFORMATION info{};
  // The last change of its data or metadata.
  std::int64_t changed = 0;
};

std::int64_t ticks(const FILETIME& time) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                   time.dwLowDateTime);
}

Expected<OwnEntry, DWORD> describe(HANDLE handle) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
    return unexpected(GetLastError());
  OwnEntry own;
  if (!GetFileInformationByHandle(handle, &own.info)) return unexpected(GetLastError());
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic))
    return unexpected(GetLastError());
  own.changed = basic.ChangeTime.QuadPart;
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      (tag.ReparseTag & kNameSurrogateBit) != 0) {
    own.kind = EntryKind::Link;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    own.kind = EntryKind::Directory;
  } else if ((tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    own.kind = EntryKind::Other;
  } else {
    own.kind = EntryKind::RegularFile;
  }
  return own;
}

// The entry at `path` described, or nullopt when the path names nothing.
Expected<std::optional<OwnEntry>, DWORD> own_entry(const std::filesystem::path& path) {
  auto handle = open_for_attributes(path, Follow::No);
  if (!handle) {
    if (windows::names_nothing(handle.error())) return std::optional<OwnEntry>();
    return unexpected(handle.error());
  }
  auto own = describe(handle->get());
  if (!own) return unexpected(own.error());
  return std::optional<OwnEntry>(*own);
}

}  // namespace

Expected<EntryKind, std::error_code> entry_kind(const std::filesystem::path& path) {
  const auto own = own_entry(path);
  if (!own) return unexpected(system_error(own.error()));
  return *own ? (*own)->kind : EntryKind::Missing;
}

Expected<EntryStatus, std::error_code> entry_status(const std::filesystem::path& path) {
  const auto own = own_entry(path);
  if (!own) return unexpected(system_error(own.error()));
  if (!*own) return EntryStatus{};
  const OwnEntry& entry = **own;
  EntryStatus status{entry.kind, entry.info.nNumberOfLinks, 0};
  status.device = entry.info.dwVolumeSerialNumber;
  status.inode =
      (static_cast<std::uint64_t>(entry.info.nFileIndexHigh) << 32) | entry.info.nFileIndexLow;
  status.modified = ticks(entry.info.ftLastWriteTime);
  status.changed = entry.changed;
  if (entry.kind == EntryKind::RegularFile)
    status.size =
        (static_cast<std::uint64_t>(entry.info.nFileSizeHigh) << 32) | entry.info.nFileSizeLow;
  return status;
}

Expected<std::filesystem::path, std::error_code> canonical_path(const std::filesystem::path& path) {
  const auto handle = open_for_attributes(path, Follow::Yes);
  if (!handle) return unexpected(system_error(handle.error()));
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFinalPathNameByHandleW(handle->get(), buffer.data(), static_cast<DWORD>(buffer.size()),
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
  // Held open, the folder may still be moved, but its file index cannot be
  // reused while the handle lives. Opened without following a reparse point
  // and described from that same handle, so a link is refused, not followed.
  auto handle = open_for_attributes(path, Follow::No);
  if (!handle) {
    if (windows::names_nothing(handle.error()) || handle.error() == ERROR_DIRECTORY) {
      if (if_missing == IfMissing::Absent) return std::optional<DirectoryIdentity>();
      return unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return unexpected(system_error(handle.error()));
  }
  const auto own = describe(handle->get());
  if (!own) return unexpected(system_error(own.error()));
  if (own->kind == EntryKind::Link)
    return unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (own->kind != EntryKind::Directory)
    return unexpected(std::make_error_code(std::errc::not_a_directory));
  return std::optional<DirectoryIdentity>(DirectoryIdentity{
      own->info.dwVolumeSerialNumber,
      (static_cast<std::uint64_t>(own->info.nFileIndexHigh) << 32) | own->info.nFileIndexLow,
      std::move(*handle)});
}

}  // namespace vk::platform
