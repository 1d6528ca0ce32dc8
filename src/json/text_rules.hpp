#pragma once
// The rules for texts that the spatial repository and the migration accept
// from outside: owner ids, identifiers, version-7 ids, digests, timestamps,
// locale tags and request texts, and the keys that no JSON document may hold.
//
// Texts are UTF-8 byte strings and lengths count bytes. The predicates never
// fail: an unacceptable text is false. Text that is not well-formed UTF-8 is
// unacceptable wherever a rule decodes characters. All functions are pure,
// re-entrant, and allocate nothing unless they return an error.
#include <string_view>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk {

// True for a character with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

// `text` without the Unicode white space at both ends. Precondition: `text` is
// UTF-8 (ill-formed ends are left in place).
[[nodiscard]] std::string_view trim_white_space(std::string_view text) noexcept;

// True when nothing is left after `trim_white_space`.
[[nodiscard]] bool is_blank(std::string_view text) noexcept;

// 1 to 128 bytes, no white space at either end, no character below U+0020 and
// none from U+007F to U+009F. For owner and organization ids.
[[nodiscard]] bool is_safe_text(std::string_view text) noexcept;

// 1 to 128 bytes; the first an ASCII letter or digit, every further one an
// ASCII letter, digit, '-', '.', ':' or '_'. For project and entity ids.
[[nodiscard]] bool is_identifier(std::string_view text) noexcept;

// A lower-case version-7 UUID text: 36 bytes, '-' at 8, 13, 18 and 23, '7' at
// 14, one of "89ab" at 19, and lower-case hex digits elsewhere.
[[nodiscard]] bool is_uuid_v7(std::string_view text) noexcept;

// Exactly 64 lower-case hexadecimal digits.
[[nodiscard]] bool is_lower_hex_digest(std::string_view text) noexcept;

// An RFC 3339 date-time "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|+HH:MM|-HH:MM)" with
// upper-case 'T' and 'Z', a real day of the proleptic Gregorian calendar
// (year 0000 is a leap year), hour <= 23, minute and second <= 59, and offset
// hours < 24 and minutes < 60. 20 to 35 bytes.
[[nodiscard]] bool is_rfc3339_timestamp(std::string_view text) noexcept;

// True when the text is well-formed UTF-8 (no overlong form, surrogate,
// value above U+10FFFF or truncated sequence). The empty text is.
[[nodiscard]] bool is_well_formed_utf8(std::string_view text) noexcept;

// True when the text holds a character of general category Cc (U+0000 to
// U+001F, U+007F to U+009F), or is not well-formed UTF-8.
[[nodiscard]] bool contains_control_char(std::string_view text) noexcept;

// 2 to 35 bytes of subtags separated by single '-': the first 2 or 3 ASCII
// letters, every further one 2 to 8 ASCII letters or digits. Case is kept;
// no registry is consulted.
[[nodiscard]] bool is_locale_tag(std::string_view text) noexcept;

// An identifier given by the interface for an artifact, migration item, backup
// or source: not empty, no white space at either end, at most 256 bytes, no
// control character. Fails with InvalidText.
[[nodiscard]] Expected<void, json::JsonError> validate_request_text(std::string_view text);

// Fails with ForbiddenKey when an object anywhere in `value` (itself, nested,
// inside arrays, at any depth) has a key that is exactly "__proto__",
// "constructor" or "prototype". String values are not examined. The walk is
// depth first and stops at the first such key; the error names neither the key
// nor its place.
[[nodiscard]] Expected<void, json::JsonError> check_forbidden_keys(const json::Value& value);

}  // namespace vk
