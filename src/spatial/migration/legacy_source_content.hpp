#pragma once
// What the text of one legacy localStorage source must hold, and the value a
// usable text gives. A source is VALID when its text holds what its key is
// meant to hold and MALFORMED otherwise; nothing is repaired or converted.
#include <array>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace vk::migration {

// The seven legacy property types, in the legacy interface's order.
inline constexpr std::array<std::string_view, 7> kPropertyTypes{
    "home", "apartment", "office", "factory", "shop", "land", "farm"};

// Judges the text of the localStorage source `source_key`. `text` is the
// source's decoded text as UTF-8, or none when its raw bytes were not
// well-formed UTF-16. Returns the source's value when the source is VALID
// (each key's rules and value are listed in legacy_source_content.cpp) and
// none when it is MALFORMED: an absent text, a text that is not well-formed
// UTF-8, a key outside the eleven localStorage keys (the IndexedDB key
// included), or any text that breaks its key's rules. JSON texts are read by
// `read_legacy_json`. Never fails otherwise; pure and re-entrant.
[[nodiscard]] std::optional<json::Value> parse_legacy_source_payload(
    std::string_view source_key, std::optional<std::string_view> text);

// The capture image of a value: a string beginning with "data:image/" is its
// own image; of an object, the first of `dataUrl`, `image`, `imageData`,
// `capture` that is such a string; anything else has none. The view borrows
// from `value`.
[[nodiscard]] std::optional<std::string_view> extract_capture_image(
    const json::Value& value) noexcept;

// True exactly when `value` is the array ["SOURCE_MISSING"].
[[nodiscard]] bool is_source_missing_only(const json::Value& value) noexcept;

// True when `value` is an object that holds every member of `required` and no
// member outside `required` and `optional`.
[[nodiscard]] bool check_object_keys(const json::Value& value,
                                     std::initializer_list<std::string_view> required,
                                     std::initializer_list<std::string_view> optional = {});

}  // namespace vk::migration
