#pragma once
// Reading the JSON texts that the legacy interface kept in browser storage, and
// the text measures it used.
#include <cstddef>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace vk::migration {

// Arrays and objects nested this deep are read; one level more is refused.
inline constexpr std::size_t kLegacyJsonMaxDepth = 127;

// Reads `text` as exactly one JSON document (JSON white space around it,
// nothing else after it; a member repeated in one object keeps its last
// value), then normalises every number at every depth: a double whose value is
// whole becomes the unsigned integer 0 when it is ±0, an unsigned integer when
// 0 < v < 2^64 and a negative integer when -2^63 <= v <= -1; every other double
// stays as it is. So "1.0" and "1" read as the same value, and 2^64 written as
// 18446744073709551616 or 1.8446744073709552e19 stays a double.
// None for any text that does not read: a syntax error, nesting deeper than
// kLegacyJsonMaxDepth, a number beyond the double range, a string that is not
// Unicode (an unpaired surrogate escape).
// Pure and re-entrant.
[[nodiscard]] std::optional<json::Value> read_legacy_json(std::string_view text);

// The number normalisation of `read_legacy_json`, applied in place to every
// number of `value`.
void normalize_legacy_numbers(json::Value& value);

// The length of well-formed UTF-8 `text` in UTF-16 code units: one per
// character, two for a character at or above U+10000.
[[nodiscard]] std::size_t utf16_length(std::string_view text) noexcept;

// The value of a JSON number as a double (an integer converted to the nearest
// double). Precondition: `value.is_number()`.
[[nodiscard]] double number_as_double(const json::Value& value) noexcept;

}  // namespace vk::migration
