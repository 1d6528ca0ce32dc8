#pragma once
// Small readers of the migration's stored JSON (reports, provenance, item
// destinations) shared by the migration queries and guards. Every function is
// pure; "text" means a JSON string compared byte for byte.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "store/revision_append.hpp"

namespace vk::store::migration_json {

// The value of a stored JSON text; none when it does not read.
[[nodiscard]] inline std::optional<json::Value> parse(std::string_view text) {
  auto value = json::read_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// An object with exactly the members `keys`, in any order.
[[nodiscard]] inline bool has_exactly_keys(const json::Value& value,
                                           std::initializer_list<std::string_view> keys) {
  return json_object_has_exactly_keys(value, std::span(keys.begin(), keys.size())) != nullptr;
}

// The non-negative integer 1; 1.0 is another value.
[[nodiscard]] inline bool is_integer_one(const json::Value& value) {
  return value.is_number() && json::number_form(value) == json::NumberForm::Unsigned &&
         value.get<std::uint64_t>() == 1;
}

[[nodiscard]] inline bool is_text(const json::Value& value, std::string_view text) {
  return value.is_string() && value.get_ref<const std::string&>() == text;
}

// The member `key` of an object, or nullptr.
[[nodiscard]] inline const json::Value* member(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace vk::store::migration_json
