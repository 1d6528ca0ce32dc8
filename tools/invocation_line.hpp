#pragma once
// One input line of vk-invoke: a call from a page, or the closing of a
// window. Kept apart from the driver so the fuzzing harness reads lines with
// exactly the driver's rules.
//
//   {"id": any, "cmd": "name", "args": {...}?, "window": "label" | null?,
//    "origin": "URL"?}
//   {"close": "label"}
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/ipc.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace vk::tools {

// The texts vk-invoke answers a line with that is not an input line.
inline constexpr std::string_view kBadInvocationLine =
    "invocation must be a JSON object with a string \"cmd\", an optional object \"args\", an "
    "optional string or null \"window\" and an optional string \"origin\", or {\"close\": label}";

struct InvocationCall {
  std::string command;
  json::Value args;  // always an object; empty when the line has no "args"
  // Absent: the caller is not a webview window ("window": null). "main" when
  // the line names none.
  std::optional<std::string> window;
  framework::CallOrigin origin;
  // The text the line's "id" was written with (its last "id" member), or
  // "null" when it has none; echoed in the answer as it is.
  std::string id_text;
  // Where the text of "args" gave a key twice (JSON Pointers below "/args").
  json::RepeatedKeys repeated_keys;
};

struct CloseWindow {
  std::string label;
};

using InvocationLine = std::variant<InvocationCall, CloseWindow>;

// Reads one line (without its line feed) with the strict JSON reader (depth
// limit, UTF-8). A line holding "close" must hold nothing else; otherwise
// "cmd" is required and every other member is optional; unknown members are
// ignored. None when the line is neither. Pure and re-entrant; the result
// owns its texts and shares nothing with `line`.
[[nodiscard]] std::optional<InvocationLine> parse_invocation_line(std::string_view line);

}  // namespace vk::tools
