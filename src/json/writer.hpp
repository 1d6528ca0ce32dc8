#pragma once
// The one recursive JSON writer behind the canonical and the compact forms.
// They differ only in how a double is written and in which order an object's
// members come; a Style supplies both:
//   static NumberText double_text(double value);  // finite only
//   template <class F> static void for_each_member(const Value::object_t&, F&& f);
// `Out` appends like std::string (std::string, SecretText). The escape of one
// byte is shared with the compact stream (compact_stream.hpp). Internal to
// vk_json.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/compact.hpp"
#include "json/number_text.hpp"
#include "json/string_scan.hpp"
#include "json/value.hpp"

namespace vk::json::detail {

// The escape of one byte for which needs_string_escape holds: \" \\ \b \t \n
// \f \r by name, the other control characters as \u00xx with lower-case hex
// digits.
struct StringEscape {
  char bytes[6];
  std::size_t size;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

constexpr StringEscape string_escape(char c) noexcept {
  constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      return {{'\\', '"'}, 2};
    case '\\':
      return {{'\\', '\\'}, 2};
    case '\b':
      return {{'\\', 'b'}, 2};
    case '\t':
      return {{'\\', 't'}, 2};
    case '\n':
      return {{'\\', 'n'}, 2};
    case '\f':
      return {{'\\', 'f'}, 2};
    case '\r':
      return {{'\\', 'r'}, 2};
    default:
      return {{'\\', 'u', '0', '0', kHex[static_cast<unsigned char>(c) >> 4],
               kHex[static_cast<unsigned char>(c) & 0x0f]},
              6};
  }
}

// Appends `text` as a JSON string (see append_json_string).
template <class Out>
void append_string_text(Out& out, std::string_view text) {
  out += '"';
  // Runs that need no escape are copied whole; most strings are one run.
  std::size_t run = 0;
  for (std::size_t i = next_string_special(text, 0); i < text.size();
       i = next_string_special(text, i + 1)) {
    out.append(text.data() + run, i - run);
    run = i + 1;
    const StringEscape escape = string_escape(text[i]);
    out.append(escape.bytes, escape.size);
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// False when the value holds a non-finite number or a non-JSON value; `out`
// then holds a partial text that the caller discards.
template <class Style, class Out>
bool write_value(Out& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      out += unsigned_text(value.get<std::uint64_t>()).view();
      return true;
    case Value::value_t::number_integer:
      out += signed_text(value.get<std::int64_t>()).view();
      return true;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      out += Style::double_text(d).view();
      return true;
    }
    case Value::value_t::string:
      append_string_text(out, value.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const Value& element : value) {
        if (!first) out += ',';
        first = false;
        if (!write_value<Style>(out, element)) return false;
      }
      out += ']';
      return true;
    }
    case Value::value_t::object: {
      out += '{';
      bool first = true;
      bool ok = true;
      Style::for_each_member(value.get_ref<const Value::object_t&>(),
                             [&](const std::string& key, const Value& member) {
                               if (!ok) return;
                               if (!first) out += ',';
                               first = false;
                               append_string_text(out, key);
                               out += ':';
                               ok = write_value<Style>(out, member);
                             });
      out += '}';
      return ok;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace vk::json::detail
