#pragma once
// The page bridge's call message, as the WebKitGTK back end receives it on
// its script-message channel: the JSON text {"cmd": name, "args": value}.
// Toolkit-free, so it is tested and fuzzed without a display.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"
#include "json/reader.hpp"

namespace vk::framework {

inline constexpr std::string_view kInvalidPageMessage = "invalid IPC message";

// nlohmann::json's default constructor is not marked noexcept, though it
// allocates nothing, hence the NOLINT.
struct PageMessage {  // NOLINT(bugprone-exception-escape)
  std::string command;
  // "args" as given (any JSON value), or the empty object when absent.
  nlohmann::json args;
  // The objects in "args" that gave a key twice (pointers relative to
  // "args"), for the readers of strict records.
  json::RepeatedKeys repeated_keys;
};

// Reads one message: a JSON object (the reader's depth limit applies) with a
// string "cmd"; any other member but "args" is ignored. A message that would
// be such a call but for strings that are not valid UTF-16 (a lone surrogate
// escape, which JSON.stringify writes for one in a page's string), all of
// them inside its "args" object, is refused naming the member of the first:
// "invalid args `{key}` for command `{name}`: invalid value: lone surrogate
// \udXXX, expected a string of valid UTF-16" (the first such escape; the
// name is `cmd`, or its command part for "plugin:<group>|<command>"). This
// refusal comes before the access table is asked.
// Anything else is `kInvalidPageMessage`. Pure; any thread.
[[nodiscard]] Expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace vk::framework
