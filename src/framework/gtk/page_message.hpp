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

struct PageMessage {
  std::string command;
  // "args" as given (any JSON value), or the empty object when absent.
  nlohmann::json args;
  // The objects in "args" that gave a key twice (pointers relative to
  // "args"), for the readers of strict records.
  json::RepeatedKeys repeated_keys;
};

// Reads one message: a JSON object (the reader's depth limit applies) with a
// string "cmd"; any other member but "args" is ignored. Anything else is
// `kInvalidPageMessage`. Pure; any thread.
[[nodiscard]] Expected<PageMessage, std::string> read_page_message(std::string_view text);

}  // namespace vk::framework
