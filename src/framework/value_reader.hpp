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
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---- Records
//
// A record is read by one declarative table of its fields, in record order:
// each entry names its key, whether it may be left out, how its value is read
// and which member receives it. The table alone decides where a key or an
// array element goes, so reordering it can only reorder the array form:
//
//   constexpr auto kActorSpec = record_spec("SpatialActor",
//       field<&SpatialActor::kind, read_text_value>("kind"),
//       field<&SpatialActor::id, read_text_value>("id"));
//   ReadResult<SpatialActor> actor = read_record(value, kActorSpec);

// Whether a field may be left out of the object form. No field may be left
// out of the array form; an optional one may be null there.
enum class Presence : bool { Required, Optional };

// A field's value as its reader receives it. When the caller handed the whole
// input over (take_record), `take` moves the value out and leaves null
// behind; otherwise it copies. Each field's value is read exactly once, so a
// value taken is never read again.
class FieldValue {
 public:
  explicit FieldValue(const nlohmann::json& value) noexcept : value_(&value) {}
  explicit FieldValue(nlohmann::json& value) noexcept : value_(&value), movable_(&value) {}

  [[nodiscard]] const nlohmann::json& get() const noexcept { return *value_; }
  // The value itself when it may be moved from, else null.
  [[nodiscard]] nlohmann::json* movable() const noexcept { return movable_; }
  [[nodiscard]] nlohmann::json take() const {
    if (movable_ != nullptr) return std::move(*movable_);
    return *value_;
  }

 private:
  const nlohmann::json* value_;
  nlohmann::json* movable_ = nullptr;
};

// One field of `Record`; build it with `field`.
template <class Record>
struct Field {
  std::string_view key;
  Presence presence = Presence::Required;
  ReadResult<void> (*read)(FieldValue value, Record& record) = nullptr;
};

// What the object form does with a key the table does not name: fail with
// "unknown field", or leave it unread.
enum class UnknownKeys : bool { Refuse, Ignore };
// The order in which the object form reads its fields: the ascending byte
// order of the object's keys, or the table's order.
enum class FieldOrder : bool { Keys, Table };

// A record's name as the texts give it ("SpatialActor"), its fields in
// record order, and how its object form is read (by default: unknown keys
// refused, fields read in key order); build it with `record_spec`.
template <class Record, std::size_t N>
struct RecordSpec {
  using RecordType = Record;
  std::string_view name;
  std::array<Field<Record>, N> fields;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  FieldOrder order = FieldOrder::Keys;

  // This table, leaving the object form's unknown keys unread.
  [[nodiscard]] constexpr RecordSpec ignoring_unknown_keys() const {
    RecordSpec spec = *this;
    spec.unknown_keys = UnknownKeys::Ignore;
    return spec;
  }
  // This table, reading the object form's fields in the table's order.
  [[nodiscard]] constexpr RecordSpec in_table_order() const {
    RecordSpec spec = *this;
    spec.order = FieldOrder::Table;
    return spec;
  }
};

// Stores a successful read in `out`; gives the failure otherwise.
template <class T, class Out>
[[nodiscard]] ReadResult<void> assign(ReadResult<T> read, Out& out) {
  if (!read) return unexpected(std::move(read.error()));
  out = std::move(*read);
  return {};
}

namespace detail {

template <class>
struct MemberOf;
template <class R, class T>
struct MemberOf<T R::*> {
  using Record = R;
};
template <auto Member>
using RecordOf = typename MemberOf<decltype(Member)>::Record;

template <auto Member, auto Reader>
ReadResult<void> read_member(FieldValue value, RecordOf<Member>& record) {
  if constexpr (std::is_invocable_v<decltype(Reader), FieldValue>) {
    return assign(Reader(value), record.*Member);
  } else {
    return assign(Reader(value.get()), record.*Member);
  }
}

}  // namespace detail

// The field `key` of the record that owns `Member`, read into `Member` by
// `Reader`: a function of `const nlohmann::json&` or of `FieldValue` that
// returns ReadResult<T>, T assignable to the member.
template <auto Member, auto Reader>
[[nodiscard]] constexpr Field<detail::RecordOf<Member>> field(
    std::string_view key, Presence presence = Presence::Required) {
  return {key, presence, &detail::read_member<Member, Reader>};
}

template <class Record, class... Rest>
[[nodiscard]] constexpr RecordSpec<Record, 1 + sizeof...(Rest)> record_spec(std::string_view name,
                                                                            Field<Record> first,
                                                                            Rest... rest) {
  return {name, {first, rest...}};
}

// "unknown field `{key}`, expected {all keys}": one key as `a`, two as
// `a` or `b`, more as one of `a`, `b`, `c`; a record without keys reads
// "there are no fields".
[[nodiscard]] std::string unknown_field_message(std::string_view key,
                                                std::span<const std::string_view> keys);
// "unknown variant `{text}`, expected {all variants}", the variants listed as
// unknown_field_message lists keys ("there are no variants" for none).
[[nodiscard]] std::string unknown_variant_message(std::string_view text,
                                                  std::span<const std::string_view> variants);
// "missing field `{key}`"
[[nodiscard]] std::string missing_field_message(std::string_view key);
// "invalid length {found}, expected {expected}"
[[nodiscard]] std::string invalid_length_message(std::size_t found, std::string_view expected);
// "struct {name} with {n} elements" ("1 element")
[[nodiscard]] std::string record_array_expectation(std::string_view name, std::size_t count);

namespace detail {

// read_record and take_record alike; `Json` is const for reading.
template <class Json, class Record, std::size_t N>
ReadResult<Record> read_record_from(Json& value, const RecordSpec<Record, N>& spec) {
  const auto& fields = spec.fields;
  const auto keys = [&fields] {
    std::array<std::string_view, N> all{};
    for (std::size_t i = 0; i < N; ++i) all[i] = fields[i].key;
    return all;
  };
  const auto index_of = [&fields](std::string_view key) {
    std::size_t index = 0;
    while (index < N && fields[index].key != key) ++index;
    return index;
  };
  Record record{};
  if (value.is_object() && spec.order == FieldOrder::Table) {
    if (spec.unknown_keys == UnknownKeys::Refuse) {
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (index_of(it.key()) == N) return unexpected(unknown_field_message(it.key(), keys()));
      }
    }
    for (const Field<Record>& field : fields) {
      auto it = value.find(std::string(field.key));
      if (it == value.end()) {
        if (field.presence == Presence::Required)
          return unexpected(missing_field_message(field.key));
        continue;
      }
      if (auto read = field.read(FieldValue(*it), record); !read)
        return unexpected(std::move(read.error()));
    }
    return record;
  }
  if (value.is_object()) {
    std::array<bool, N> seen{};
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string& key = it.key();
      const std::size_t index = index_of(key);
      if (index == N) {
        if (spec.unknown_keys == UnknownKeys::Ignore) continue;
        return unexpected(unknown_field_message(key, keys()));
      }
      seen[index] = true;
      if (auto read = fields[index].read(FieldValue(it.value()), record); !read)
        return unexpected(std::move(read.error()));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].presence == Presence::Required)
        return unexpected(missing_field_message(fields[i].key));
    }
    return record;
  }
  if (value.is_array()) {
    const std::size_t length = value.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i == length)
        return unexpected(invalid_length_message(length, record_array_expectation(spec.name, N)));
      if (auto read = fields[i].read(FieldValue(value[i]), record); !read)
        return unexpected(std::move(read.error()));
    }
    if (length > N) return unexpected(invalid_length_message(length, "fewer elements in array"));
    return record;
  }
  return unexpected(invalid_type_message(value, "struct " + std::string(spec.name)));
}

}  // namespace detail

// Reads a record from `value` by its table:
// - An object is walked in ascending byte order of its keys; an unknown key
//   fails at once (or is passed over, UnknownKeys::Ignore); afterwards the
//   first required field in record order that was not seen fails with
//   "missing field".
// - With FieldOrder::Table, an object's unknown keys are looked at first (the
//   first in key order fails, unless they are ignored); then each field in
//   record order is read, or fails with "missing field" when it is required
//   and absent.
// - An array gives field i from element i. Elements are read in order; an
//   array shorter than the record fails where it runs out, with the record's
//   array expectation; a longer one fails after the last field with
//   "fewer elements in array".
// - Any other value fails with "invalid type ..., expected struct {name}".
// The first failure, a field reader's included, ends the reading.
template <class Record, std::size_t N>
[[nodiscard]] ReadResult<Record> read_record(const nlohmann::json& value,
                                             const RecordSpec<Record, N>& spec) {
  return detail::read_record_from(value, spec);
}

// As read_record, with the field readers free to take their values over from
// `value` instead of copying them (FieldValue::take); whatever they take is
// left null. The failures are the same texts.
template <class Record, std::size_t N>
[[nodiscard]] ReadResult<Record> take_record(nlohmann::json& value,
                                             const RecordSpec<Record, N>& spec) {
  return detail::read_record_from(value, spec);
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

// Field readers of a record's table for values other than scalars.

// Any JSON value, null included, as it arrived.
[[nodiscard]] inline ReadResult<nlohmann::json> read_any_value(FieldValue value) {
  return value.take();
}
// Null reads as none; any other JSON value as it arrived.
[[nodiscard]] inline ReadResult<std::optional<nlohmann::json>> read_optional_any_value(
    FieldValue value) {
  if (value.get().is_null()) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(value.take());
}

// A nested record read by `Spec` (a RecordSpec with static storage), whose own
// values are taken over when the outer record's are.
template <const auto& Spec>
[[nodiscard]] auto read_nested(FieldValue value) {
  return value.movable() != nullptr ? take_record(*value.movable(), Spec)
                                    : read_record(value.get(), Spec);
}

// An array whose elements are records of `Spec`, each read as read_nested
// reads one; anything but an array fails with "expected a sequence".
template <const auto& Spec>
[[nodiscard]] auto read_nested_list(FieldValue value) {
  using Record = typename std::remove_cvref_t<decltype(Spec)>::RecordType;
  if (value.movable() == nullptr) {
    return read_list_value<Record>(
        value.get(), [](const nlohmann::json& element) { return read_record(element, Spec); });
  }
  nlohmann::json& list = *value.movable();
  if (!list.is_array()) {
    return ReadResult<std::vector<Record>>(unexpected(invalid_type_message(list, "a sequence")));
  }
  std::vector<Record> records;
  records.reserve(list.size());
  for (auto& element : list) {
    auto read = take_record(element, Spec);
    if (!read) return ReadResult<std::vector<Record>>(unexpected(std::move(read.error())));
    records.push_back(std::move(*read));
  }
  return ReadResult<std::vector<Record>>(std::move(records));
}

}  // namespace vk::framework
