#pragma once
// A call from a page as the IPC layer receives it, the origin of the page that
// made it, and the access decision that runs before any handler.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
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

// "Command {name} not allowed by ACL"
[[nodiscard]] std::string not_allowed_message(std::string_view command);
// "Command {name} not found"
[[nodiscard]] std::string not_found_message(std::string_view command);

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
