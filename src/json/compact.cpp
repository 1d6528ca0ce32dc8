#include "json/compact.hpp"

#include <cmath>
#include <cstdint>

#include "json/number_text.hpp"

namespace vk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool write_compact(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      detail::append_unsigned(out, value.get<std::uint64_t>());
      return true;
    case Value::value_t::number_integer:
      detail::append_signed(out, value.get<std::int64_t>());
      return true;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      detail::append_compact_double(out, d);
      return true;
    }
    case Value::value_t::string:
      append_json_string(out, value.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write_compact(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      // The object's own order is ascending byte order of the keys.
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        if (!write_compact(out, member)) return false;
      }
      out += '}';
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

std::size_t json_string_size(std::string_view text) noexcept {
  std::size_t size = 2;
  for (const char c : text) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        size += 2;
        break;
      default:
        size += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;
    }
  }
  return size;
}

// Mirrors write_compact; numbers are measured by writing them into `scratch`.
bool measure_compact(const Value& value, std::string& scratch, std::size_t& size) {
  switch (value.type()) {
    case Value::value_t::null:
      size += 4;
      return true;
    case Value::value_t::boolean:
      size += value.get<bool>() ? 4 : 5;
      return true;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float:
      scratch.clear();
      if (!write_compact(scratch, value)) return false;
      size += scratch.size();
      return true;
    case Value::value_t::string:
      size += json_string_size(value.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      size += value.empty() ? 2 : 1 + value.size();
      for (const Value& element : value) {
        if (!measure_compact(element, scratch, size)) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      size += value.empty() ? 2 : 1 + value.size();
      for (const auto& [key, member] : value.items()) {
        size += json_string_size(key) + 1;
        if (!measure_compact(member, scratch, size)) return false;
      }
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[static_cast<unsigned char>(c) >> 4];
          out += kHex[static_cast<unsigned char>(c) & 0x0f];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

Expected<void, JsonError> append_compact_json(std::string& out, const Value& value) {
  const std::size_t mark = out.size();
  if (!write_compact(out, value)) {
    out.resize(mark);
    return unexpected(JsonError{JsonErrorKind::NonFinite,
                                "JSON value holds a non-finite number or a non-JSON value"});
  }
  return {};
}

Expected<std::string, JsonError> to_compact_json(const Value& value) {
  std::string out;
  out.reserve(128);
  if (auto written = append_compact_json(out, value); !written) {
    return unexpected(std::move(written.error()));
  }
  return out;
}

Expected<std::size_t, JsonError> compact_json_size(const Value& value) {
  std::string scratch;
  std::size_t size = 0;
  if (!measure_compact(value, scratch, size)) {
    return unexpected(JsonError{JsonErrorKind::NonFinite,
                                "JSON value holds a non-finite number or a non-JSON value"});
  }
  return size;
}

Expected<void, JsonError> check_json_size(const Value& value, std::size_t limit) {
  auto size = compact_json_size(value);
  if (!size) return unexpected(std::move(size.error()));
  if (*size > limit) {
    return unexpected(JsonError{JsonErrorKind::TooLarge, "JSON value is larger than its limit"});
  }
  return {};
}

}  // namespace vk::json
