#pragma once
// The indented JSON text that files meant for people to open are written in:
// two spaces per level, one line per member or element, object members in
// ascending byte order of their keys, ": " after a key, "{}" and "[]" for
// empty containers, no line break after the last line. Numbers and strings
// are written as the compact writer writes them.
#include <string>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk::json {

// Fails with NonFinite when a double anywhere in the value is NaN or
// infinite. Re-entrant; only reads its argument.
[[nodiscard]] Expected<std::string, JsonError> to_pretty_json(const Value& value);

}  // namespace vk::json
