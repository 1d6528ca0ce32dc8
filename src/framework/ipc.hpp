#pragma once
// A call from a page as the IPC layer receives it, the origin of the page that
// made it, and the access decision that runs before any handler.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/unique_function.hpp"
#include "framework/invocation.hpp"

namespace vk::framework {

// Where the calling page came from: local when the application served it on
// its own scheme; otherwise remote, with the page's URL. Always decided by the
// framework from the webview's own record of the page, never from the message.
struct CallOrigin {
  bool local = true;
  std::string url;  // remote pages only

  [[nodiscard]] static CallOrigin local_page() { return CallOrigin{true, {}}; }
  [[nodiscard]] static CallOrigin remote(std::string url) {
    return CallOrigin{false, std::move(url)};
  }
};

// One call as a back end or driver hands it over. `command` is the name as the
// page sent it ("spatial_project_get", "plugin:window|close").
struct IpcCall {
  std::string command;
  Arguments arguments;
  std::optional<std::string> window_label;  // absent: not a webview window
  std::optional<std::string> webview_label;
  CallOrigin origin;
  Responder responder;
  // Where the arguments' text gave a key twice (Invocation::repeated_keys);
  // a back end that reads the call's text records them while reading.
  json::RepeatedKeys repeated_keys = {};
  // Takes what the call brought from its page (its arguments and repeated
  // keys) once the framework is done with them on the main thread, whatever
  // became of the call (refused, answered at once, run by a main-thread
  // command), to be freed where the back end chooses, off the main thread;
  // empty: the application's own releaser frees them. What a call's command
  // runs elsewhere is freed there, and what is small enough to free in a
  // moment is freed where it is. Called at most once, on the main thread;
  // must not wait.
  ReleaseSent release = {};
};

// What the access layer is asked for every call.
struct AccessRequest {
  std::string_view command;
  std::optional<std::string_view> window_label;
  std::optional<std::string_view> webview_label;
  const CallOrigin& origin;
};

// The access decision: the URL-scope ids of the grants that apply (they ride
// with the call), or the refusal message the call is rejected with.
using AccessDecision = Expected<std::vector<std::uint64_t>, std::string>;
using AccessHook = std::function<AccessDecision(const AccessRequest&)>;

inline constexpr std::string_view kPluginPrefix = "plugin:";

// No command's name is longer, "plugin:<name>|<command>" included: a call
// naming a longer one names no command, and a back end may refuse it where
// it reads the call (`unknown_command_refusal`).
inline constexpr std::size_t kMaxCommandNameBytes = 64;

// What an error text quotes of a name a page sent: the name when it is at
// most kMaxCommandNameBytes long, otherwise its first characters within
// that many bytes and "…". Pure.
[[nodiscard]] std::string quoted_name(std::string_view name);

// "Command {name} not allowed by ACL", the name quoted as `quoted_name` does.
[[nodiscard]] std::string not_allowed_message(std::string_view command);
// "Command {name} not found", the name quoted as `quoted_name` does.
[[nodiscard]] std::string not_found_message(std::string_view command);

// The refusal of a call whose name is longer than kMaxCommandNameBytes, as
// the access layer and the router would give it: "not found" for an
// application command from a local page (which needs no grant), otherwise
// "not allowed by ACL" (no grant names it). Pure.
[[nodiscard]] std::string unknown_command_refusal(std::string_view command,
                                                  const CallOrigin& origin);

// The decision until the application installs its access table: every plugin
// command is refused, application commands pass from local pages and are
// refused from remote ones.
[[nodiscard]] AccessDecision default_access_decision(const AccessRequest& request);

// The framework's own internal commands, which no access table governs.
[[nodiscard]] bool is_internal_command(std::string_view command);

// Splits "plugin:<name>|<command>"; none when the text is not of that form.
struct PluginKey {
  std::string_view plugin;
  std::string_view command;
};
[[nodiscard]] std::optional<PluginKey> split_plugin_key(std::string_view command);

}  // namespace vk::framework
