/*
 * Judges texts against fixed forms without changing them, and searches a JSON tree for three
 * refused object keys. The free-text rules decode UTF-8 one code point at a time and share the
 * white-space set and the control test. The fixed formats compare bytes with ASCII characters, so
 * they refuse every byte from 0x80 up. The functions that return Expected turn such answers into
 * errors.
 */
#include "json/text_rules.hpp"

#include <cstddef>
#include <cstdint>

#include "json/utf8.hpp"

namespace vk {
namespace {

using json::detail::decode_last_utf8;
using json::detail::decode_utf8;
using json::detail::kInvalidUtf8;

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxRequestTextLength = 256;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Tests code points, not bytes: U+0085, written C2 85, is a control character, while a byte 0x85
// inside another character must not count as one.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// True when the text decodes as UTF-8 and holds no control character.
bool free_of_controls(std::string_view text) {
  // decode_utf8 moves pos past the character it read. An ill-formed sequence ends the loop at
  // once, so nothing depends on where pos stands after a failure.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = decode_utf8(text, pos);
    if (c == kInvalidUtf8 || is_control(c)) return false;
  }
  return true;
}

bool has_white_space_end(std::string_view text) {
  // The empty text has to leave first, because decode_last_utf8 reads the byte before the end.
  if (text.empty()) return false;
  std::size_t pos = 0;
  return is_unicode_white_space(decode_utf8(text, pos)) ||
         is_unicode_white_space(decode_last_utf8(text, text.size()));
}

// The value of `count` ASCII digits at `at`, or -1.
int digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // Callers recognize a refusal by its sign. For "2024-05" with at = 5 and count = 2, value goes
  // from 0 to 0 and then to 0 * 10 + 5 = 5.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_ascii_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// Precondition: month is 1 to 12, as it indexes the table unchecked. 1900 divides by 100 but not
// by 400, so its February has 28 days; 2000 has 29.
int days_in_month(int year, int month) {
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    return leap ? 29 : 28;
  }
  return kDays[month - 1];
}

bool has_forbidden_key(const json::Value& value) {
  if (value.is_array()) {
    for (const json::Value& element : value) {
      if (has_forbidden_key(element)) return true;
    }
  } else if (value.is_object()) {
    for (const auto& [key, member] : value.get_ref<const json::Value::object_t&>()) {
      if (key == "__proto__" || key == "constructor" || key == "prototype") return true;
      if (has_forbidden_key(member)) return true;
    }
  }
  return false;
}

}  // namespace

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    std::size_t pos = 0;
    if (!is_unicode_white_space(decode_utf8(text, pos))) break;
    text.remove_prefix(pos);
  }
  while (!text.empty()) {
    const std::size_t before = text.size();
    // The highest white-space character is U+3000, so three bytes is the longest case below:
    // U+0020 takes one, U+00A0 two and U+2003 three.
    const char32_t c = decode_last_utf8(text, before);
    if (!is_unicode_white_space(c)) break;
    // A white-space character is well-formed, so its length is that of its encoding.
    text.remove_suffix(c < 0x80 ? 1 : c < 0x800 ? 2 : 3);
  }
  return text;
}

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool is_safe_text(std::string_view text) noexcept {
  return !text.empty() && text.size() <= kMaxIdLength && !has_white_space_end(text) &&
         free_of_controls(text);
}

bool is_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > kMaxIdLength) return false;
  if (!is_ascii_letter(text[0]) && !is_ascii_digit(text[0])) return false;
  for (const char c : text.substr(1)) {
    if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '-' && c != '.' && c != ':' && c != '_') {
      return false;
    }
  }
  return true;
}

bool is_uuid_v7(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The hyphens cut the text into groups of 8, 4, 4, 4 and 12 digits; the version digit opens
    // the third group and the variant digit the fourth.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (i == 14) {
      if (c != '7') return false;
    } else if (i == 19) {
      if (c != '8' && c != '9' && c != 'a' && c != 'b') return false;
    } else if (!is_lower_hex(c)) {
      return false;
    }
  }
  return true;
}

bool is_lower_hex_digest(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!is_lower_hex(c)) return false;
  }
  return true;
}

bool is_rfc3339_timestamp(std::string_view text) noexcept {
  // Date and time take 19 bytes. A "Z" makes 20; a point, nine digits and a six-byte offset make
  // 19 + 1 + 9 + 6 = 35. The lower limit also keeps the fixed indexes below within the text.
  if (text.size() < 20 || text.size() > 35) return false;
  const int year = digits_at(text, 0, 4);
  const int month = digits_at(text, 5, 2);
  const int day = digits_at(text, 8, 2);
  const int hour = digits_at(text, 11, 2);
  const int minute = digits_at(text, 14, 2);
  const int second = digits_at(text, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) return false;
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return false;
  }
  // The month is tested first because days_in_month relies on it. 2023-02-29 fails here, as 29 >
  // 28.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return false;

  std::size_t pos = 19;
  if (text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && is_ascii_digit(text[pos])) ++pos;
    const std::size_t fraction = pos - start;
    if (fraction < 1 || fraction > 9) return false;
  }
  // pos may equal the size here, as when the text stops after its fraction. substr then gives an
  // empty zone, which both tests below refuse.
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") return true;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return false;
  const int offset_hours = digits_at(zone, 1, 2);
  const int offset_minutes = digits_at(zone, 4, 2);
  return offset_hours >= 0 && offset_hours < 24 && offset_minutes >= 0 && offset_minutes < 60;
}

bool is_well_formed_utf8(std::string_view text) noexcept { return is_valid_utf8(text); }

bool contains_control_char(std::string_view text) noexcept { return !free_of_controls(text); }

bool is_locale_tag(std::string_view text) noexcept {
  if (text.size() < 2 || text.size() > 35) return false;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    // For "en-US" the first dash is at 2 and gives "en"; the next search finds none and gives
    // "US". A doubled or trailing dash yields an empty subtag, which the length tests refuse.
    const std::size_t dash = text.find('-', start);
    const std::string_view subtag =
        text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start);
    if (first) {
      if (subtag.size() < 2 || subtag.size() > 3) return false;
      for (const char c : subtag) {
        if (!is_ascii_letter(c)) return false;
      }
    } else {
      if (subtag.size() < 2 || subtag.size() > 8) return false;
      for (const char c : subtag) {
        if (!is_ascii_letter(c) && !is_ascii_digit(c)) return false;
      }
    }
    if (dash == std::string_view::npos) return true;
    first = false;
    start = dash + 1;
  }
}

Expected<void, json::JsonError> validate_request_text(std::string_view text) {
  if (text.empty() || has_white_space_end(text) || text.size() > kMaxRequestTextLength ||
      !free_of_controls(text)) {
    return unexpected(json::JsonError{json::JsonErrorKind::InvalidText, "request text is invalid"});
  }
  return {};
}

Expected<void, json::JsonError> check_forbidden_keys(const json::Value& value) {
  if (has_forbidden_key(value)) {
    return unexpected(
        json::JsonError{json::JsonErrorKind::ForbiddenKey, "JSON object holds a forbidden key"});
  }
  return {};
}

}  // namespace vk
