#pragma once
// Strict reading of JSON values handed over by the page: texts only from
// strings, integers only from integral numbers in range, records only from an
// object with known keys or from the array of their values. Every failure is
// one short English text of these forms:
//
//   invalid type: integer `5`, expected a string
//   invalid value: integer `18446744073709551615`, expected i64
//   unknown field `x`, expected one of `a`, `b`, `c`
//   missing field `y`
//   invalid length 3, expected fewer elements in array
//
// The texts name at most one key or one scalar of the input. All functions
// are pure and re-entrant.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"

namespace vk::framework {

// A reading result: the value, or the failure text.
template <class T>
using ReadResult = Expected<T, std::string>;

// What was found, in the failure texts' words: "null", "boolean `true`",
// "integer `5`", "integer `-5`", "floating point `1.5`" (shortest digits in
// fixed notation: "floating point `100000000000000000000.0`"), "string \"x\""
// (quotation marks, reverse solidus and control characters escaped as Rust's
// debug form does: \", \\, \n, \0, \u{1}), "sequence", "map".
[[nodiscard]] std::string describe_found(const nlohmann::json& value);

// "invalid type: {found}, expected {expected}"
[[nodiscard]] std::string invalid_type_message(const nlohmann::json& found,
                                               std::string_view expected);

// Scalars. Expected names: "a string", "i64", "u32", "u64", "a boolean",
// "a sequence".
[[nodiscard]] ReadResult<std::string> read_text_value(const nlohmann::json& value);
// A negative or non-negative integer that fits 64 signed bits; a larger
// integer fails with "invalid value", a number with fraction or exponent with
// "invalid type".
[[nodiscard]] ReadResult<std::int64_t> read_i64_value(const nlohmann::json& value);
// An integer from 0 to 4294967295; any other integer fails with "invalid
// value", a number with fraction or exponent with "invalid type".
[[nodiscard]] ReadResult<std::uint32_t> read_u32_value(const nlohmann::json& value);
// An integer from 0 to 18446744073709551615; a negative integer fails with
// "invalid value", a number with fraction or exponent with "invalid type".
[[nodiscard]] ReadResult<std::uint64_t> read_u64_value(const nlohmann::json& value);
[[nodiscard]] ReadResult<bool> read_bool_value(const nlohmann::json& value);
// Null reads as none; anything else as a text.
[[nodiscard]] ReadResult<std::optional<std::string>> read_optional_text_value(
    const nlohmann::json& value);
// An array whose elements are all strings.
[[nodiscard]] ReadResult<std::vector<std::string>> read_text_list_value(
    const nlohmann::json& value);

// The shape of a record: its name as the texts give it ("SpatialActor") and
// its keys in record order. An optional field may be left out of the object
// form (the field reader is then never called for it) but not out of the
// array form.
struct RecordField {
  std::string_view key;
  bool optional = false;
};

struct RecordForm {
  std::string_view name;
  std::span<const RecordField> fields;
};

// "unknown field `{key}`, expected {all keys}": one key as `a`, two as
// `a` or `b`, more as one of `a`, `b`, `c`; a record without keys reads
// "there are no fields".
[[nodiscard]] std::string unknown_field_message(std::string_view key, const RecordForm& form);
// "missing field `{key}`"
[[nodiscard]] std::string missing_field_message(std::string_view key);
// "invalid length {found}, expected {expected}"
[[nodiscard]] std::string invalid_length_message(std::size_t found, std::string_view expected);
// "struct {name} with {n} elements"
[[nodiscard]] std::string record_array_expectation(const RecordForm& form);

// Reads a record's fields from `value`, calling `read_field(index, field_value)`
// for each field present, which returns ReadResult<void>.
// - An object is walked in ascending byte order of its keys; an unknown key
//   fails at once; afterwards the first required field in record order that
//   was not seen fails with "missing field".
// - An array gives field i from element i. Elements are read in order; an
//   array shorter than the record fails where it runs out, with the record's
//   array expectation; a longer one fails after the last field with
//   "fewer elements in array".
// - Any other value fails with "invalid type ..., expected struct {name}".
// The first failure, the field reader's included, ends the reading.
template <class ReadField>
[[nodiscard]] ReadResult<void> read_record(const nlohmann::json& value, const RecordForm& form,
                                           ReadField&& read_field) {
  const std::size_t count = form.fields.size();
  if (value.is_object()) {
    std::vector<bool> seen(count, false);
    for (const auto& [key, field_value] : value.items()) {
      std::size_t index = 0;
      while (index < count && form.fields[index].key != key) ++index;
      if (index == count) return unexpected(unknown_field_message(key, form));
      seen[index] = true;
      if (auto read = read_field(index, field_value); !read) return read;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!seen[i] && !form.fields[i].optional) {
        return unexpected(missing_field_message(form.fields[i].key));
      }
    }
    return {};
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < count; ++i) {
      if (i == length) {
        return unexpected(invalid_length_message(length, record_array_expectation(form)));
      }
      if (auto read = read_field(i, value[i]); !read) return read;
    }
    if (length > count) {
      return unexpected(invalid_length_message(length, "fewer elements in array"));
    }
    return {};
  }
  return unexpected(invalid_type_message(value, "struct " + std::string(form.name)));
}

// Stores a successful read in `out`; gives the failure otherwise. For the
// field readers of read_record.
template <class T>
[[nodiscard]] ReadResult<void> assign(ReadResult<T> read, T& out) {
  if (!read) return unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

// Reads every element of an array with `read_element(element)`, which returns
// ReadResult<T>; anything but an array fails with "expected a sequence".
template <class T, class ReadElement>
[[nodiscard]] ReadResult<std::vector<T>> read_list_value(const nlohmann::json& value,
                                                         ReadElement&& read_element) {
  if (!value.is_array()) return unexpected(invalid_type_message(value, "a sequence"));
  std::vector<T> list;
  list.reserve(value.size());
  for (const auto& element : value) {
    auto read = read_element(element);
    if (!read) return unexpected(std::move(read.error()));
    list.push_back(std::move(*read));
  }
  return list;
}

}  // namespace vk::framework
