#pragma once
// The in-memory JSON tree shared by every subsystem, and the error value of the
// JSON operations.
//
// The tree is nlohmann::json: objects keep one entry per key in ascending byte
// order of the keys, and numbers keep the form in which they were read or made.
// Its own writer (`dump`) and its `operator==` do not follow this system's rules
// (number texts, key order, 1 == 1.0); use the writers of canonical.hpp and
// compact.hpp and the comparisons of compare.hpp instead.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace vk::json {

using Value = nlohmann::json;

// The three forms a JSON number is held in. The form is part of the value:
// the integer 1 and the double 1.0 are different values.
enum class NumberForm {
  Unsigned,  // 0 to 2^64-1
  Negative,  // -2^63 to -1
  Double,    // IEEE 754 double
};

// The form of a number value. A signed nlohmann integer that is not negative
// (as made by `Value(5)` from an `int`) counts as Unsigned, so values built in
// code and values read from text agree. Precondition: `value.is_number()`.
[[nodiscard]] inline NumberForm number_form(const Value& value) noexcept {
  if (value.is_number_float()) return NumberForm::Double;
  if (value.is_number_unsigned()) return NumberForm::Unsigned;
  // get_ptr, unlike get, cannot throw: a noexcept function must not.
  const auto* integer = value.get_ptr<const Value::number_integer_t*>();
  return integer != nullptr && *integer < 0 ? NumberForm::Negative : NumberForm::Unsigned;
}

enum class JsonErrorKind {
  Syntax,        // the text is not one well-formed JSON value
  TooDeep,       // arrays and objects nested deeper than the reader allows
  DuplicateKey,  // a key given twice in one object, where the reader refuses that
  NonFinite,     // a NaN or infinite double cannot be written
  ForbiddenKey,  // "__proto__", "constructor" or "prototype" as an object key
  TooLarge,      // the compact text is longer than the caller's limit
  InvalidText,   // a text that a text rule refuses
};

// The error value of every JSON and text-rule operation. `message` is a short
// English sentence meant for logs and for the reader-failure texts of the
// command layer; it never holds more of the input than one object key.
struct JsonError {
  JsonErrorKind kind;
  std::string message;
};

}  // namespace vk::json
