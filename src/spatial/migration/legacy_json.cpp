/*
 * Turns stored JSON text into a value tree whose whole numbers have one form regardless of
 * spelling. The shared reader parses first, then a recursive pass rewrites doubles in place, so
 * callers can test a number's form directly. The length and number helpers hold no state and work
 * on what that pass leaves.
 */
#include "spatial/migration/legacy_json.hpp"

#include <cmath>
#include <cstdint>

#include "json/reader.hpp"

namespace vk::migration {
namespace {

// 2^64 and -2^63 are exact doubles.
constexpr double kTwoTo64 = 18446744073709551616.0;
constexpr double kMinusTwoTo63 = -9223372036854775808.0;

// The range tests come before the casts because converting a double outside the target type's
// range is undefined. For example, 3.0 becomes unsigned 3, -3.0 signed -3, and 2.5 stays a double.
void normalize_number(json::Value& value) {
  const double d = value.get<double>();
  if (d != std::trunc(d)) return;
  if (d == 0) {
    value = std::uint64_t{0};
  } else if (d > 0 && d < kTwoTo64) {
    value = static_cast<std::uint64_t>(d);
  } else if (d >= kMinusTwoTo63 && d <= -1) {
    value = static_cast<std::int64_t>(d);
  }
}

}  // namespace

void normalize_legacy_numbers(json::Value& value) {
  switch (value.type()) {
    case json::Value::value_t::number_float:
      normalize_number(value);
      return;
    case json::Value::value_t::array:
    case json::Value::value_t::object:
      // The depth is bounded by the reader, so recursion stays shallow.
      for (json::Value& child : value) normalize_legacy_numbers(child);
      return;
    default:
      return;
  }
}

std::optional<json::Value> read_legacy_json(std::string_view text) {
  json::ReadOptions options;
  options.max_depth = kLegacyJsonMaxDepth;
  options.reject_duplicate_keys = false;
  auto read = json::read_json(text, options);
  if (!read) return std::nullopt;
  normalize_legacy_numbers(*read);
  return std::move(*read);
}

std::size_t utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // "é" (C3 A9) adds one for C3 and none for A9; F0 9F 98 80 adds two, both at F0.
    if ((byte & 0xC0) != 0x80) ++units;  // a lead byte starts a character
    if (byte >= 0xF0) ++units;           // four-byte characters are surrogate pairs
  }
  return units;
}

double number_as_double(const json::Value& value) noexcept {
  switch (json::number_form(value)) {
    case json::NumberForm::Unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case json::NumberForm::Negative:
      return static_cast<double>(value.get<std::int64_t>());
    case json::NumberForm::Double:
      break;
  }
  return value.get<double>();
}

}  // namespace vk::migration
