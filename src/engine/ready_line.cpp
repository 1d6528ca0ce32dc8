#include "engine/ready_line.hpp"

#include <limits>

#include "json/reader.hpp"

namespace vk::engine {

std::optional<std::uint16_t> parse_engine_ready_line(std::string_view line) {
  // The line is read as its bytes rather than decoded with U+FFFD first: the
  // two agree on every line. A bad sequence before the prefix's end fails the
  // prefix either way; after it, a U+FFFD could only stand outside a string
  // (not JSON) or inside one (a key other than "port", or a string port),
  // and the reader refuses the bad bytes themselves just the same.
  if (line.substr(0, kEngineReadyPrefix.size()) != kEngineReadyPrefix) return std::nullopt;
  json::ReadOptions options;
  options.max_depth = 1;  // an object or array of one number; nothing deeper
  options.reject_duplicate_keys = true;
  const auto value = json::read_json(line.substr(kEngineReadyPrefix.size()), options);
  if (!value) return std::nullopt;

  const json::Value* port = nullptr;
  if (value->is_object()) {
    if (value->size() != 1 || !value->contains("port")) return std::nullopt;
    port = &(*value)["port"];
  } else if (value->is_array()) {
    if (value->size() != 1) return std::nullopt;
    port = &(*value)[0];
  } else {
    return std::nullopt;
  }
  // 8443.0 and 8.443e3 are doubles, -1 is negative: none is a port.
  if (!port->is_number() || json::number_form(*port) != json::NumberForm::Unsigned) {
    return std::nullopt;
  }
  const auto number = port->get<std::uint64_t>();
  if (number > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

}  // namespace vk::engine
