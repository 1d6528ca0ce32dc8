#pragma once
// What makes the compact form compact, shared by every writer of it (the
// whole-text writers and the stream): how a double is written and in which
// order an object's members come. Internal to vk_json.
#include "json/number_text.hpp"
#include "json/value.hpp"

namespace vk::json::detail {

// A Style for writer.hpp's write_value.
struct CompactStyle {
  static NumberText double_text(double value) { return compact_double_text(value); }
  // Members in the object's own order, ascending byte order of the keys.
  static const Value::object_t& members(const Value::object_t& object) { return object; }
  template <class F>
  static void for_each_member(const Value::object_t& object, F&& visit) {
    for (const auto& [key, member] : members(object)) visit(key, member);
  }
};

// The error of a value that has no compact text.
inline JsonError not_writable_error() {
  return JsonError{JsonErrorKind::NonFinite,
                   "JSON value holds a non-finite number or a non-JSON value"};
}

}  // namespace vk::json::detail
