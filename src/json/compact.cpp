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

Expected<void, JsonError> check_json_size(const Value& value, std::size_t limit) {
  auto text = to_compact_json(value);
  if (!text) return unexpected(std::move(text.error()));
  if (text->size() > limit) {
    return unexpected(JsonError{JsonErrorKind::TooLarge, "JSON value is larger than its limit"});
  }
  return {};
}

}  // namespace vk::json
