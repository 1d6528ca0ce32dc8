#pragma once
// The access table: which of the framework's plugin commands a page may call,
// by the label of the calling window (and webview) and by where the page came
// from, with the URL scopes that ride with a granted call. Derived from the
// permission catalogue while the application context is built; read-only
// afterwards, so it is shared between threads without a lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/permission_catalogue.hpp"
#include "config/url_pattern.hpp"
#include "framework/ipc.hpp"
#include "json/value.hpp"

namespace vk::config {

// A label glob: it matches a label only as a whole, case-sensitively; "*"
// stands for any run of characters (the empty run included), every other
// character for itself. "call-*" matches "call-" and "call-7", not "Call-7".
class LabelPattern {
 public:
  explicit LabelPattern(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] bool matches(std::string_view label) const;
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Which pages a grant applies to: the application's own (local), or remote
// pages whose URL the pattern matches.
struct GrantContext {
  std::optional<UrlPattern> remote;  // none: local pages only

  [[nodiscard]] bool applies_to(const framework::CallOrigin& origin) const;
};

// One permission to call one command.
struct CommandGrant {
  GrantContext context;
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;  // a key of AccessTable::url_scopes
};

// The URLs a plugin may reach for a call: JSON objects {"url": pattern}.
struct UrlScope {
  std::vector<json::Value> allow;
  std::vector<json::Value> deny;
};

using GrantMap = std::map<std::string, std::vector<CommandGrant>, std::less<>>;

struct AccessTable {
  // IPC key ("plugin:window|close") to its grants, in byte order of the key.
  GrantMap allowed;
  GrantMap denied;
  std::map<std::uint64_t, UrlScope> url_scopes;
  // Plugin name to the scope every call of the plugin carries.
  std::map<std::string, UrlScope, std::less<>> global_scopes;
  // Whether application commands (names without "plugin:") need a grant from
  // local pages too.
  bool app_commands_governed = false;

  // The grants of `key` in `map` that apply to this call, in table order: the
  // context applies to the origin, and a webview pattern matches the webview's
  // label or a window pattern the window's label. Empty: no access.
  [[nodiscard]] static std::vector<const CommandGrant*> find_in(
      const GrantMap& map, std::string_view key, std::optional<std::string_view> window,
      std::optional<std::string_view> webview, const framework::CallOrigin& origin);

  [[nodiscard]] std::vector<const CommandGrant*> find_grants(
      std::string_view key, std::optional<std::string_view> window,
      std::optional<std::string_view> webview, const framework::CallOrigin& origin) const {
    return find_in(allowed, key, window, webview, origin);
  }
};

// The two window classes, in the order their grants are listed per key.
struct WindowClass {
  std::string_view capability;  // "call-capability", "main-capability"
  std::string_view window;      // the window label pattern
  // Permission references resolved through the catalogue.
  std::vector<std::string_view> permissions;
  // The fetch plugin's URL scope: the API server's host with these path
  // patterns, over https.
  std::vector<std::string_view> fetch_paths;
};
[[nodiscard]] const std::vector<WindowClass>& window_classes();

// The table of this shell: every command that a class's permissions allow
// becomes a local grant for the class's window pattern; the grants of the
// fetch plugin's commands each get a URL scope of their own (ids from 1, in
// the order the grants are made) admitting "https://<api_host><path>" for the
// class's paths. A reference the catalogue lacks is a broken invariant.
[[nodiscard]] AccessTable build_access_table(const PermissionCatalogue& catalogue,
                                             std::string_view api_host);

}  // namespace vk::config
