/*
 * Produces the compact text of a value, measures its length and answers questions about it.
 * Writing goes through one template over the output type, which calls the shared writer with the
 * compact style and undoes a partial append on failure. Measuring is a separate recursive walk
 * that has to agree byte for byte with the writer, so a change to the text form must be made in
 * both. The size cap rests on that measurement, while the read-back check is a further walk that
 * looks at nesting and UTF-8.
 */
#include "json/compact.hpp"

#include <cmath>
#include <cstdint>

#include "json/compact_style.hpp"
#include "json/number_text.hpp"
#include "json/reader.hpp"
#include "json/string_scan.hpp"
#include "json/text_rules.hpp"
#include "json/writer.hpp"

namespace vk::json {
namespace {

using detail::CompactStyle;

// Starts from the two quotation marks plus the raw bytes, then adds what each escape costs beyond
// the byte it replaces. The three bytes a"b give 5, plus 1 for the two-byte escape \", so 6.
std::size_t json_string_size(std::string_view text) noexcept {
  std::size_t size = 2 + text.size();
  for (std::size_t i = detail::next_string_special(text, 0); i < text.size();
       i = detail::next_string_special(text, i + 1)) {
    size += detail::string_escape(text[i]).size - 1;  // the byte itself is counted
  }
  return size;
}

// Mirrors the compact writer; numbers are measured by writing them in place.
bool measure_compact(const Value& value, std::size_t& size) {
  switch (value.type()) {
    case Value::value_t::null:
      size += 4;
      return true;
    case Value::value_t::boolean:
      size += value.get<bool>() ? 4 : 5;
      return true;
    case Value::value_t::number_unsigned:
      size += detail::unsigned_text(value.get<std::uint64_t>()).view().size();
      return true;
    case Value::value_t::number_integer:
      size += detail::signed_text(value.get<std::int64_t>()).view().size();
      return true;
    case Value::value_t::number_float: {
      const double d = value.get<double>();
      if (!std::isfinite(d)) return false;
      size += detail::compact_double_text(d).view().size();
      return true;
    }
    case Value::value_t::string:
      size += json_string_size(value.get_ref<const std::string&>());
      return true;
    case Value::value_t::array: {
      // Two brackets and n - 1 commas come to n + 1 bytes; an empty array would get 1 from that
      // sum, hence its own case.
      size += value.empty() ? 2 : 1 + value.size();
      for (const Value& element : value) {
        if (!measure_compact(element, size)) return false;
      }
      return true;
    }
    case Value::value_t::object: {
      size += value.empty() ? 2 : 1 + value.size();
      for (const auto& [key, member] : value.items()) {
        // The extra byte is the colon. {"a":1} counts 2 for the braces, 3 + 1 for the key and 1
        // for the digit, 7 in all.
        size += json_string_size(key) + 1;
        if (!measure_compact(member, size)) return false;
      }
      return true;
    }
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return false;
  }
  return false;
}

template <class Out>
Expected<void, JsonError> append_compact(Out& out, const Value& value) {
  // Text the caller already had lies before this mark, so a failure deep in the value removes only
  // what was added here.
  const std::size_t mark = out.size();
  if (!detail::write_value<CompactStyle>(out, value)) {
    out.resize(mark);
    return unexpected(detail::not_writable_error());
  }
  return {};
}

}  // namespace

bool is_plain_json_string(std::string_view text) noexcept {
  return detail::next_string_special(text, 0) == text.size();
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
  detail::append_unsigned(out, value);
}

void append_json_string(std::string& out, std::string_view text) {
  detail::append_string_text(out, text);
}

void append_json_string(SecretText& out, std::string_view text) {
  detail::append_string_text(out, text);
}

Expected<void, JsonError> append_compact_json(std::string& out, const Value& value) {
  return append_compact(out, value);
}

Expected<void, JsonError> append_compact_json(SecretText& out, const Value& value) {
  return append_compact(out, value);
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
  std::size_t size = 0;
  if (!measure_compact(value, size)) {
    return unexpected(detail::not_writable_error());
  }
  return size;
}

namespace {

// `depth` counts the containers around `value`; a container passes only while it and those around
// it number fewer than kMaxDepth, which also bounds the recursion. Numbers are not examined, so a
// NaN gives true: the result presumes that the value's text could be written.
bool reads_back(const Value& value, std::size_t depth) {
  switch (value.type()) {
    case Value::value_t::string:
      return is_well_formed_utf8(value.get_ref<const std::string&>());
    case Value::value_t::array:
      if (depth + 1 >= kMaxDepth) return false;
      for (const Value& element : value) {
        if (!reads_back(element, depth + 1)) return false;
      }
      return true;
    case Value::value_t::object:
      if (depth + 1 >= kMaxDepth) return false;
      for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
        if (!is_well_formed_utf8(key) || !reads_back(member, depth + 1)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool compact_text_reads_back(const Value& value) { return reads_back(value, 0); }

Expected<void, JsonError> check_json_size(const Value& value, std::size_t limit) {
  // The whole value is measured before the comparison, so a non-finite double is reported as
  // NonFinite even when the text ahead of it already exceeds the limit.
  auto size = compact_json_size(value);
  if (!size) return unexpected(std::move(size.error()));
  if (*size > limit) {
    return unexpected(JsonError{JsonErrorKind::TooLarge, "JSON value is larger than its limit"});
  }
  return {};
}

}  // namespace vk::json
