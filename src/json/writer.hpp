#pragma once
// The one recursive JSON writer behind the canonical and the compact forms.
// They differ only in how a double is written and in which order an object's
// members come; a Style supplies both:
//   static void append_double(std::string& out, double value);  // finite only
//   template <class F> static void for_each_member(const Value::object_t&, F&& f);
// Internal to vk_json.
#include <cmath>
#include <cstdint>
#include <string>

#include "json/compact.hpp"
#include "json/number_text.hpp"
#include "json/value.hpp"

namespace vk::json::detail {

// False when the value holds a non-finite number or a non-JSON value; `out`
// then holds a partial text that the caller discards.
template <class Style>
bool write_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
      out += "null";
      return true;
    case Value::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return true;
    case Value::value_t::number_unsigned:
      append_unsigned(out, value.get<std::uint64_t>());
      return true;
    case Value::value_t::number_integer:
      append_signed(out, value.get<std::int64_t>());
      return true;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      Style::append_double(out, d);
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
                               append_json_string(out, key);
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
