/*
 * Lays out non-empty objects and arrays by recursion and hands other values to the compact writer.
 * The calls append to one shared string, and the first failure from the compact writer ends the
 * walk and is passed up.
 */
#include "json/pretty.hpp"

#include <cstddef>

#include "json/compact.hpp"

namespace vk::json {
namespace {

void newline(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(depth * 2, ' ');
}

Expected<void, JsonError> append_pretty(std::string& out, const Value& value, std::size_t depth) {
  // An empty object or array skips both branches, so no line break lands between its brackets.
  if (value.is_object() && !value.empty()) {
    out += '{';
    bool first = true;
    // The tree keeps its members in ascending byte order of their keys.
    for (const auto& [key, member] : value.items()) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      append_json_string(out, key);
      out += ": ";
      if (auto written = append_pretty(out, member, depth + 1); !written) return written;
    }
    // The closing bracket goes back to the object's own depth, one level left of its members.
    newline(out, depth);
    out += '}';
    return {};
  }
  if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const Value& element : value) {
      if (!first) out += ',';
      first = false;
      newline(out, depth + 1);
      if (auto written = append_pretty(out, element, depth + 1); !written) return written;
    }
    newline(out, depth);
    out += ']';
    return {};
  }
  return append_compact_json(out, value);
}

}  // namespace

Expected<std::string, JsonError> to_pretty_json(const Value& value) {
  std::string out;
  if (auto written = append_pretty(out, value, 0); !written) return unexpected(written.error());
  return out;
}

}  // namespace vk::json
