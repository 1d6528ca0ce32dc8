/*
 * Decides whether two JSON values are equal, given as values, texts, optional texts or pointers.
 * The other forms end in one recursive comparison, which first sorts both values into kinds and
 * then compares contents within the kind; objects go through the map comparison, which calls back
 * for each member. How an absent side is treated differs between the optional-text and pointer
 * forms.
 */
#include "json/compare.hpp"

#include <cstdint>

#include "json/reader.hpp"

namespace vk::json {
namespace {

// Integers are split by sign, not by how they are stored, so 5 held signed and 5 held unsigned
// share a kind. Values of different kinds are unequal, and Other is unequal even to itself.
enum class Kind { Null, Boolean, Unsigned, Negative, Double, String, Array, Object, Other };

Kind kind_of(const Value& v) noexcept {
  switch (v.type()) {
    case Value::value_t::null:
      return Kind::Null;
    case Value::value_t::boolean:
      return Kind::Boolean;
    case Value::value_t::number_unsigned:
    case Value::value_t::number_integer:
    case Value::value_t::number_float:
      switch (number_form(v)) {
        case NumberForm::Unsigned:
          return Kind::Unsigned;
        case NumberForm::Negative:
          return Kind::Negative;
        case NumberForm::Double:
          return Kind::Double;
      }
      return Kind::Other;
    case Value::value_t::string:
      return Kind::String;
    case Value::value_t::array:
      return Kind::Array;
    case Value::value_t::object:
      return Kind::Object;
    case Value::value_t::binary:
    case Value::value_t::discarded:
      return Kind::Other;
  }
  return Kind::Other;
}

// A non-negative value held as a signed nlohmann integer reads as unsigned.
std::uint64_t unsigned_of(const Value& v) noexcept {
  return v.is_number_unsigned() ? v.get<std::uint64_t>()
                                : static_cast<std::uint64_t>(v.get<std::int64_t>());
}

}  // namespace

bool json_values_equal(const Value& a, const Value& b) noexcept {
  const Kind kind = kind_of(a);
  if (kind != kind_of(b)) return false;
  switch (kind) {
    case Kind::Null:
      return true;
    case Kind::Boolean:
      return a.get<bool>() == b.get<bool>();
    case Kind::Unsigned:
      return unsigned_of(a) == unsigned_of(b);
    case Kind::Negative:
      return a.get<std::int64_t>() == b.get<std::int64_t>();
    case Kind::Double:
      // Ordinary floating-point equality: 0.0 equals -0.0, and a NaN makes the values unequal.
      return a.get<double>() == b.get<double>();
    case Kind::String:
      return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
    case Kind::Array: {
      if (a.size() != b.size()) return false;
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Kind::Object:
      return json_maps_equal(a, b);
    case Kind::Other:
      return false;
  }
  return false;
}

bool json_maps_equal(const Value& a, const Value& b) noexcept {
  // Both arguments must be objects: `get_ref` throws on another type, and an exception leaving a
  // noexcept function ends the process.
  const auto& left = a.get_ref<const Value::object_t&>();
  const auto& right = b.get_ref<const Value::object_t&>();
  if (left.size() != right.size()) return false;
  // Both maps iterate in ascending byte order of their keys.
  for (auto l = left.begin(), r = right.begin(); l != left.end(); ++l, ++r) {
    // Walking in step is enough because the sizes match and the keys are sorted; the first
    // differing key settles it.
    if (l->first != r->first || !json_values_equal(l->second, r->second)) return false;
  }
  return true;
}

bool json_text_eq(std::string_view a, std::string_view b) {
  const auto left = read_json(a);
  // A text that does not read equals nothing, not even an identical text.
  if (!left) return false;
  const auto right = read_json(b);
  return right && json_values_equal(*left, *right);
}

bool optional_json_text_eq(const std::optional<std::string>& a,
                           const std::optional<std::string>& b) {
  if (!a && !b) return true;
  // An absent text equals JSON null, but only when written as exactly these four bytes; the
  // present text is not parsed here.
  if (!a) return *b == "null";
  if (!b) return *a == "null";
  return json_text_eq(*a, *b);
}

bool json_values_differ(const Value* a, const Value* b) noexcept {
  // Two null pointers do not differ, while a null pointer differs from any value, a JSON null
  // included.
  if (a == nullptr || b == nullptr) return a != b;
  return !json_values_equal(*a, *b);
}

}  // namespace vk::json
