#include "app/desktop/install_id.hpp"

#include <unicode/uchar.h>

#include <array>
#include <cstdint>

#include "app/desktop/user_files.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"

namespace vk::app {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kIdLength = 36;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Without surrounding Unicode white space. Precondition: well-formed UTF-8.
std::string_view trimmed(std::string_view text) {
  const auto is_white_space = [&text](std::size_t at) {
    const char32_t c = decode_utf8_step(text, at).code_point;
    return c != kInvalidUtf8 && u_isUWhiteSpace(static_cast<UChar32>(c)) != 0;
  };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_white_space(begin)) begin += decode_utf8_step(text, begin).length;
  while (end > begin) {
    // The last character starts at the last byte that is not a continuation.
    std::size_t last = end - 1;
    while (last > begin && (static_cast<std::uint8_t>(text[last]) & 0xC0) == 0x80) --last;
    if (!is_white_space(last)) break;
    end = last;
  }
  return text.substr(begin, end - begin);
}

// The identity in a regular, link-free file, if it holds one. A file longer
// than any identity with white space around it could sensibly be is damaged.
std::optional<std::string> read_install_id(const fs::path& file) {
  auto text = read_user_file(file, kMaxInstallIdBytes);
  if (!text) return std::nullopt;
  return install_id_from_text(*text);
}

// Writes `content` to a new file beside `target` and renames it into place.
bool store_install_id(const fs::path& target, std::string_view content,
                      const RandomSource& random) {
  std::array<std::uint8_t, 8> suffix{};
  if (!random(suffix)) return false;
  const fs::path temporary = target.parent_path() / ("." + std::string(kInstallIdFile) + "." +
                                                     to_lower_hex(suffix) + ".tmp");
  auto written = platform::write_file_synced(temporary, content, platform::FileCreation::Exclusive);
  // An entry that was there already is not ours to remove.
  if (!written && written.error() == std::errc::file_exists) return false;
  bool ok = written.has_value();
  // rename() replaces a link at the target itself, never what it points to.
  ok = ok && rename_synced(temporary, target).has_value();
  if (!ok) (void)platform::remove_entry(temporary);
  return ok;
}

}  // namespace

std::optional<std::string> install_id_from_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  const std::string_view id = trimmed(text);
  if (!is_install_id(id)) return std::nullopt;
  return std::string(id);
}

bool is_install_id(std::string_view text) noexcept {
  if (text.size() != kIdLength) return false;
  for (std::size_t i = 0; i < kIdLength; ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

std::string format_install_id(std::span<const std::uint8_t, 16> bytes) {
  std::array<std::uint8_t, 16> id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  id[6] = static_cast<std::uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<std::uint8_t>((id[8] & 0x3F) | 0x80);
  const std::string hex = to_lower_hex(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20, 12);
}

std::string load_or_create_install_id(const fs::path& app_data, const RandomSource& random) {
  if (app_data.empty()) return {};
  auto folder = platform::entry_kind(app_data);
  if (!folder) return {};
  if (*folder != platform::EntryKind::Directory && *folder != platform::EntryKind::Missing) {
    return {};
  }
  const fs::path file = app_data / kInstallIdFile;
  if (*folder == platform::EntryKind::Directory) {
    auto kind = platform::entry_kind(file);
    if (!kind) return {};
    if (*kind != platform::EntryKind::RegularFile && *kind != platform::EntryKind::Missing) {
      return {};
    }
    if (*kind == platform::EntryKind::RegularFile) {
      if (auto kept = read_install_id(file)) return *kept;
    }
  }
  std::array<std::uint8_t, 16> bytes{};
  if (!random(bytes)) return {};
  std::string id = format_install_id(bytes);
  if (!platform::make_directories(app_data)) return {};
  // The folder may have been made just now; it must be a folder still.
  if (auto made = platform::entry_kind(app_data);
      !made || *made != platform::EntryKind::Directory) {
    return {};
  }
  if (!store_install_id(file, id + "\n", random)) return {};
  return id;
}

void vk_install_id(framework::Invocation invocation) {
  const RandomSource random(os_random_bytes);
  std::string id;
  if (auto app_data = invocation.app().paths().app_data_dir()) {
    id = load_or_create_install_id(*app_data, random);
  }
  std::move(invocation.responder()).resolve_json(id);
}

}  // namespace vk::app
