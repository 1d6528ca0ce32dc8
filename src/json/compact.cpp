#include "json/compact.hpp"

#include <cmath>
#include <cstdint>

#include "json/number_text.hpp"
#include "json/writer.hpp"

namespace vk::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Members in the object's own order, ascending byte order of the keys.
struct CompactStyle {
  static void append_double(std::string& out, double value) {
    detail::append_compact_double(out, value);
  }
  template <class F>
  static void for_each_member(const Value::object_t& object, F&& visit) {
    for (const auto& [key, member] : object) visit(key, member);
  }
};

constexpr bool needs_escape(char c) noexcept {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

std::size_t json_string_size(std::string_view text) noexcept {
  std::size_t size = 2 + text.size();
  for (const char c : text) {
    if (!needs_escape(c)) continue;
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        size += 1;
        break;
      default:
        size += 5;
    }
  }
  return size;
}

// Mirrors the compact writer; numbers are measured by writing them into `scratch`.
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
      if (!detail::write_value<CompactStyle>(scratch, value)) return false;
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

void append_escape(std::string& out, char c) {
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
    default: {
      const char escape[] = {'\\',
                             'u',
                             '0',
                             '0',
                             kHex[static_cast<unsigned char>(c) >> 4],
                             kHex[static_cast<unsigned char>(c) & 0x0f]};
      out.append(escape, sizeof escape);
    }
  }
}

}  // namespace

void append_json_unsigned(std::string& out, std::uint64_t value) {
  detail::append_unsigned(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  // Runs that need no escape are copied whole; most strings are one run.
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!needs_escape(text[i])) continue;
    out.append(text.data() + run, i - run);
    append_escape(out, text[i]);
    run = i + 1;
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

Expected<void, JsonError> append_compact_json(std::string& out, const Value& value) {
  const std::size_t mark = out.size();
  if (!detail::write_value<CompactStyle>(out, value)) {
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
