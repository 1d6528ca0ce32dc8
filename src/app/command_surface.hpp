#pragma once
// The router of the application's 54 commands: one table, one row per
// command, with its name, its kind, its main-window gate, its keyed arguments
// and its body. Names are matched byte for byte; a name that is not in the
// table is left to the framework, which rejects it with "Command {} not
// found".
//
// A body reads its own parameters in the order the row gives (the calling
// window and the application-wide states first, then the keyed arguments),
// and only then applies the row's gate, so an argument error is reported to
// every window alike. A row whose body is not part of this build answers
// through the same reading and gate, then rejects with "command `{name}` is
// not available in this build": never a made-up success.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "framework/command_table.hpp"
#include "framework/invocation.hpp"

namespace vk::app {

// Who may call a command, and what every other window is answered.
enum class Gate : std::uint8_t {
  None,           // every window, call windows and non-webview callers included
  SpatialLocked,  // {"code":"LOCKED","message":"spatial repository is locked"}
  EngineHealth,   // "Engine health request is not allowed"
  EngineRequest,  // "Engine request is not allowed"
  WhatsApp,       // "VK-WA-LOCAL-PROTOCOL"
};

// The error value a refused window is rejected with: the LOCKED object or a
// JSON string; null for Gate::None.
[[nodiscard]] nlohmann::ordered_json gate_error(Gate gate);

enum class ParamType : std::uint8_t {
  Text,    // a JSON string
  Secret,  // a JSON string that is wiped from the arguments once read
  Json,    // any JSON value, null included
  U64,     // an integer from 0 to 2^64 - 1
  Record,  // an input record, read whole by the command's own reader
};

// One keyed argument. An optional one that is absent or null reads as none.
struct Param {
  std::string_view key;
  ParamType type = ParamType::Text;
  bool optional = false;
};

using CommandBody = void (*)(framework::Invocation);

struct CommandRow {
  std::string_view name;
  framework::CommandKind kind;
  Gate gate;
  // The keyed arguments in the order they are read.
  std::span<const Param> params;
  // Null: the command is not part of this build.
  CommandBody body;
};

// The 54 rows, in a fixed order. Static; any thread.
[[nodiscard]] std::span<const CommandRow> command_rows() noexcept;

// What a row without a body answers: it reads the calling window (gated rows
// only; the spatial ones also their state), then each keyed argument, then
// applies the gate, then rejects with the not-available text.
void answer_unavailable(const CommandRow& row, framework::Invocation invocation);

// "command `{name}` is not available in this build"
[[nodiscard]] std::string not_available_message(std::string_view name);

// The table of every row, ready to dispatch: a synchronous command runs on
// the calling (main) thread and has answered when dispatch returns; an
// asynchronous one moves into a task on the shared runtime, no handle kept.
[[nodiscard]] framework::CommandTable build_command_table();

// `dispatch_command`, the application's router as the framework takes it:
// true when the name is one of the 54 (the call is then answered exactly
// once), false otherwise (the invocation untouched and unanswered). The
// handler owns its table; copies share it.
[[nodiscard]] framework::InvokeHandler command_router();

}  // namespace vk::app
