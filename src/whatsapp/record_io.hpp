#pragma once
// Reading protocol records out of a JSON object and writing them straight into
// text. Internal to vk_whatsapp.
//
// A record field's C++ type decides how its key is read:
//   T                      required: present, and a value of T (null is none)
//   std::optional<T>       optional: may be absent; null is refused
//   RequiredNullable<T>    present, and a value of T or null
// with T one of std::string (a JSON string), std::uint64_t (a JSON integer
// 0..2^64-1, written without fraction or exponent), bool, an enumeration with
// wire names, std::vector<std::string> (an array of strings) or json::Value
// (any JSON value, null included, held as it is).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "json/compact.hpp"
#include "json/value.hpp"
#include "whatsapp/protocol_types.hpp"

namespace vk::whatsapp::detail {

// The message of the fatal fault raised when a validated record cannot be
// written: a broken invariant of the writer, never bad input.
inline constexpr std::string_view kSerializeFault = "validated WhatsApp event must serialize";

template <class T>
bool read_value(json::Value& value, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    out = std::move(value.get_ref<std::string&>());
    return true;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    if (!value.is_number() || json::number_form(value) != json::NumberForm::Unsigned) return false;
    out = value.get<std::uint64_t>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    out = value.get<bool>();
    return true;
  } else if constexpr (WireEnum<T>) {
    if (!value.is_string()) return false;
    const auto member = from_wire_name<T>(value.get_ref<const std::string&>());
    if (!member) return false;
    out = *member;
    return true;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return false;
    out.clear();
    out.reserve(value.size());
    for (json::Value& element : value) {
      if (!element.is_string()) return false;
      out.push_back(std::move(element.get_ref<std::string&>()));
    }
    return true;
  } else {
    static_assert(std::is_same_v<T, json::Value>, "no reader for this field type");
    out = std::move(value);
    return true;
  }
}

// Reads the fields of one record from a JSON object, moving values out of it.
// A failure latches; `complete()` then also requires that the object held no
// key besides those read. Not thread-safe; holds a reference to the object.
class RecordReader {
 public:
  // Precondition: `object.is_object()`.
  explicit RecordReader(json::Value& object) noexcept : object_(object) {}

  template <class T>
  void field(std::string_view key, T& out) {
    json::Value* value = find(key);
    if (value == nullptr || !read_value(*value, out)) ok_ = false;
  }

  template <class T>
  void field(std::string_view key, std::optional<T>& out) {
    out.reset();
    json::Value* value = find_optional(key);
    if (value == nullptr) return;
    if (value->is_null() || !read_value(*value, out.emplace())) ok_ = false;
  }

  template <class T>
  void field(std::string_view key, RequiredNullable<T>& out) {
    out.reset();
    json::Value* value = find(key);
    if (value == nullptr || value->is_null()) {
      if (value == nullptr) ok_ = false;
      return;
    }
    if (!read_value(*value, out.emplace())) ok_ = false;
  }

  // Every field read, and no other key present. Each key read was a distinct
  // key of the object, so equal counts mean nothing else is there.
  [[nodiscard]] bool complete() const noexcept { return ok_ && seen_ == object_.size(); }

 private:
  json::Value* find_optional(std::string_view key) {
    const auto it = object_.find(key);
    if (it == object_.end()) return nullptr;
    ++seen_;
    return &*it;
  }
  json::Value* find(std::string_view key) {
    json::Value* value = find_optional(key);
    if (value == nullptr) ok_ = false;
    return value;
  }

  json::Value& object_;
  std::size_t seen_ = 0;
  bool ok_ = true;
};

// Writes one JSON object straight into a text. Keys must come in strictly
// ascending byte order, as every record writes them; anything else is a
// fault of the writer and ends the process with kSerializeFault.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  void field(std::string_view key, std::string_view text) {
    begin(key);
    json::append_json_string(out_, text);
  }
  void field(std::string_view key, const std::string& text) { field(key, std::string_view(text)); }
  // A literal would otherwise be written as the flag true.
  void field(std::string_view key, const char* text) = delete;
  void field(std::string_view key, std::uint64_t value) {
    begin(key);
    json::append_json_unsigned(out_, value);
  }
  void field(std::string_view key, bool value) {
    begin(key);
    out_ += value ? "true" : "false";
  }
  template <WireEnum E>
  void field(std::string_view key, E value) {
    const std::string_view name = wire_name(value);
    check_invariant(!name.empty(), kSerializeFault);
    field(key, name);
  }
  void field(std::string_view key, const std::vector<std::string>& texts) {
    begin(key);
    out_ += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) out_ += ',';
      json::append_json_string(out_, texts[i]);
    }
    out_ += ']';
  }
  // Written only when present.
  template <class T>
  void field(std::string_view key, const std::optional<T>& value) {
    if (value) field(key, *value);
  }
  // Written as null when null.
  template <class T>
  void field(std::string_view key, const RequiredNullable<T>& value) {
    if (value) {
      field(key, *value);
    } else {
      begin(key);
      out_ += "null";
    }
  }
  // Writes the key; the caller then appends the value itself.
  std::string& nested(std::string_view key) {
    begin(key);
    return out_;
  }

  void finish() { out_ += '}'; }

 private:
  void begin(std::string_view key) {
    if (wrote_) {
      check_invariant(last_key_ < key, kSerializeFault);
      out_ += ',';
    }
    wrote_ = true;
    last_key_ = key;
    json::append_json_string(out_, key);
    out_ += ':';
  }

  std::string& out_;
  std::string_view last_key_;
  bool wrote_ = false;
};

}  // namespace vk::whatsapp::detail
