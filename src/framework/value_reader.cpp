/*
 * Turns parsed JSON values into C++ strings, integers, booleans and lists without coercion, and
 * builds the error sentences for values that do not fit. Each scalar reader tests the stored JSON
 * type before it extracts, so a mismatch comes back as an error text and not as a library
 * exception. A wrong kind gives "invalid type", while an integer outside the target's range gives
 * "invalid value"; both quote the value through describe_found. The remaining functions only
 * format messages about fields, variants and lengths, for callers that read whole records. Nothing
 * here keeps state between calls.
 */
#include "framework/value_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace vk::framework {
namespace {

// Shortest round-trip digits in fixed notation, with ".0" after a finite
// value that has no fraction digits, as Rust's serde shows a found float.
std::string describe_double(double value) {
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones need over 320 characters after it. 400 leaves room for both, with the sign.
  std::array<char, 400> buffer{};
  const auto result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  // If the conversion failed the range is empty, so unspecified buffer contents are never read.
  std::string text(buffer.data(), result.ec == std::errc() ? result.ptr : buffer.data());
  // 3.0 converts to "3" and becomes "3.0", which keeps it distinct from an integer in the message;
  // "inf" and "nan" get no suffix.
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Rust's debug form of a string's characters (char::escape_debug): NUL as
// \0, other control characters as \u{1f} without leading zeros.
void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // The unsigned copy keeps bytes from 0x80 up out of the control range below, so UTF-8
    // sequences pass through unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0x0f];
          out += '}';
        } else {
          out += c;
        }
    }
  }
}

}  // namespace

std::string describe_found(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    // Unsigned and signed integers are fetched separately, so a value above the int64 maximum is
    // still printed exactly.
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case nlohmann::json::value_t::number_integer:
      return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + describe_double(value.get<double>()) + "`";
    case nlohmann::json::value_t::string: {
      std::string text = "string \"";
      append_escaped(text, value.get_ref<const std::string&>());
      text += '"';
      return text;
    }
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    case nlohmann::json::value_t::binary:
      return "byte array";
    case nlohmann::json::value_t::discarded:
      break;
  }
  // Reached for a discarded value, the library's marker for a failed parse.
  return "unknown value";
}

std::string invalid_type_message(const nlohmann::json& found, std::string_view expected) {
  std::string text = "invalid type: " + describe_found(found) + ", expected ";
  text.append(expected);
  return text;
}

ReadResult<std::string> read_text_value(const nlohmann::json& value) {
  if (!value.is_string()) return unexpected(invalid_type_message(value, "a string"));
  return value.get<std::string>();
}

ReadResult<std::int64_t> read_i64_value(const nlohmann::json& value) {
  // is_number_integer() is also true for unsigned storage, hence the second test: a large unsigned
  // value must reach the range check below and not be converted unchecked.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    return value.get<std::int64_t>();
  }
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    // 9223372036854775807 passes; 9223372036854775808 is refused, since the cast would make it
    // negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return unexpected("invalid value: " + describe_found(value) + ", expected i64");
    }
    return static_cast<std::int64_t>(number);
  }
  return unexpected(invalid_type_message(value, "i64"));
}

ReadResult<std::uint32_t> read_u32_value(const nlohmann::json& value) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (value.is_number_unsigned()) {
    if (value.get<std::uint64_t>() > kMax) {
      return unexpected("invalid value: " + describe_found(value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  }
  // Only signed storage gets here, as with a JSON value built from a plain int: 5 is accepted, -1
  // is an "invalid value". A float such as 1.0 falls through to "invalid type", even though it is
  // whole.
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < 0 || static_cast<std::uint64_t>(number) > kMax) {
      return unexpected("invalid value: " + describe_found(value) + ", expected u32");
    }
    return static_cast<std::uint32_t>(number);
  }
  return unexpected(invalid_type_message(value, "u32"));
}

ReadResult<std::uint64_t> read_u64_value(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    // Must come before the cast, which would turn -1 into 18446744073709551615.
    if (number < 0) return unexpected("invalid value: " + describe_found(value) + ", expected u64");
    return static_cast<std::uint64_t>(number);
  }
  return unexpected(invalid_type_message(value, "u64"));
}

ReadResult<bool> read_bool_value(const nlohmann::json& value) {
  if (!value.is_boolean()) return unexpected(invalid_type_message(value, "a boolean"));
  return value.get<bool>();
}

ReadResult<std::optional<std::string>> read_optional_text_value(const nlohmann::json& value) {
  // Null is a success holding an empty optional, so callers can tell it from a failed read.
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text_value(value);
  if (!text) return unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

ReadResult<std::vector<std::string>> read_text_list_value(const nlohmann::json& value) {
  return read_list_value<std::string>(value, read_text_value);
}

namespace {

// "unknown {what} `{name}`, expected ..." with the names listed.
std::string unknown_name_message(std::string_view what, std::string_view plural,
                                 std::string_view name, std::span<const std::string_view> names) {
  // With names a, b and c the ending is "expected one of `a`, `b`, `c`"; with two it is "expected
  // `a` or `b`", with one "expected `a`". An empty list uses the plural: "there are no fields".
  std::string text = "unknown ";
  text.append(what).append(" `").append(name).append("`, ");
  if (names.empty()) return text.append("there are no ").append(plural);
  text += "expected ";
  if (names.size() == 2) {
    text.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
    return text;
  }
  if (names.size() > 2) text += "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text.append("`").append(names[i]).append("`");
  }
  return text;
}

}  // namespace

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> keys) {
  return unknown_name_message("field", "fields", key, keys);
}

std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> variants) {
  return unknown_name_message("variant", "variants", text, variants);
}

std::string missing_field_message(std::string_view key) {
  std::string text = "missing field `";
  text.append(key).append("`");
  return text;
}

std::string invalid_length_message(std::size_t found, std::string_view expected) {
  std::string text = "invalid length " + std::to_string(found) + ", expected ";
  text.append(expected);
  return text;
}

std::string record_array_expectation(std::string_view name, std::size_t count) {
  std::string text = "struct ";
  text.append(name).append(" with ").append(std::to_string(count));
  // Only 1 takes the singular; 0 gives "with 0 elements".
  text += count == 1 ? " element" : " elements";
  return text;
}

}  // namespace vk::framework
