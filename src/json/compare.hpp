#pragma once
// Structural comparison of JSON values, as the replay and migration checks and
// the revision validation use it. Unlike nlohmann's operator==, numbers are
// equal only in the same form (number_form): the integer 1 and the double 1.0
// differ. Member order never matters; keys and strings compare by bytes.
//
// All functions are pure and re-entrant.
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace vk::json {

// False for values of different kinds; null equals null; booleans by value;
// numbers by form and value (doubles with ==, so 0.0 equals -0.0 and NaN equals
// nothing); strings by bytes; arrays element by element; objects by
// `json_maps_equal`.
[[nodiscard]] bool json_values_equal(const Value& a, const Value& b) noexcept;

// Two objects with the same number of members whose keys, walked in ascending
// byte order, are byte-equal pair by pair and whose values are equal.
// Precondition: both are objects.
[[nodiscard]] bool json_maps_equal(const Value& a, const Value& b) noexcept;

// Reads both texts (reader.hpp, default options) and compares the values; false
// when either text does not read, even when the two texts are identical.
[[nodiscard]] bool json_text_eq(std::string_view a, std::string_view b);

// For optional stored JSON texts: both absent is true; one absent is true only
// when the other is exactly the four bytes "null"; both present is
// `json_text_eq`.
[[nodiscard]] bool optional_json_text_eq(const std::optional<std::string>& a,
                                         const std::optional<std::string>& b);

// For optional values (nullptr = absent): false when both are absent or both
// are present and equal; true otherwise.
[[nodiscard]] bool json_values_differ(const Value* a, const Value* b) noexcept;

}  // namespace vk::json
