/*
 * Fills the table of grants and finds the ones that apply to a call. build_access_table walks the
 * window classes, resolves their permissions through the catalogue and files one grant per
 * resolved command under its IPC key. find_in later looks up a key and keeps the grants whose
 * origin and label both match. It returns pointers into the map, so the table must stay alive and
 * unchanged while they are in use.
 */
#include "config/access_table.hpp"

#include <utility>

#include "common/fatal.hpp"
#include "config/glob.hpp"

namespace vk::config {

bool LabelPattern::matches(std::string_view label) const { return glob_matches(text_, label); }

// Local and remote never overlap: a grant with a pattern rejects local pages, so a command open to
// both needs two grants. A remote URL that does not parse matches nothing.
bool GrantContext::applies_to(const framework::CallOrigin& origin) const {
  if (!remote) return origin.local;
  if (origin.local) return false;
  auto url = parse_url(origin.url);
  return url && remote->matches(*url);
}

std::vector<const CommandGrant*> AccessTable::find_in(const GrantMap& map, std::string_view key,
                                                      std::optional<std::string_view> window,
                                                      std::optional<std::string_view> webview,
                                                      const framework::CallOrigin& origin) {
  std::vector<const CommandGrant*> found;
  auto entry = map.find(key);
  if (entry == map.end()) return found;
  const auto any_matches = [](const std::vector<LabelPattern>& patterns,
                              std::optional<std::string_view> label) {
    // A missing label matches no pattern, not even "*".
    if (!label) return false;
    for (const LabelPattern& pattern : patterns) {
      if (pattern.matches(*label)) return true;
    }
    return false;
  };
  for (const CommandGrant& grant : entry->second) {
    if (!grant.context.applies_to(origin)) continue;
    // One match in either list is enough, and a grant with both lists empty never applies. Window
    // "call-7" passes a grant for "call-*" although its webview list is empty.
    if (any_matches(grant.webviews, webview) || any_matches(grant.windows, window)) {
      found.push_back(&grant);
    }
  }
  return found;
}

const std::vector<WindowClass>& window_classes() {
  // The order counts: it decides which class gets the lower scope ids and comes first under a
  // shared key.
  static const std::vector<WindowClass> kClasses = {
      {"call-capability",
       "call-*",
       {"core:default", "http:default", "shell:default", "core:window:allow-close"},
       {"/*", "/api/*", "/api/v1/*"}},
      // "process:allow-restart" comes on top of the process plugin's default
      // set, which already allows restart: the main window holds two
      // identical grants for it.
      {"main-capability",
       "main",
       {"core:default", "http:default", "shell:default", "process:default", "updater:default",
        "core:webview:allow-create-webview-window", "core:webview:allow-print",
        "core:window:allow-create", "process:allow-restart"},
       {"/*", "/api/*", "/api/v1/*", "/api/v1/auth/login", "/api/v1/auth/register/email/send",
        "/api/v1/auth/register", "/api/v1/auth/oauth/exchange",
        "/api/v1/astrology/astrologer/metrics", "/api/v1/astrology/astrologer/earnings"}},
  };
  return kClasses;
}

AccessTable build_access_table(const PermissionCatalogue& catalogue, std::string_view api_host) {
  AccessTable table;
  // Ids run on across the classes. If each class resolved to two fetch commands, call windows
  // would hold 1 and 2, the main window 3 and 4.
  std::uint64_t next_scope = 1;
  for (const WindowClass& window_class : window_classes()) {
    auto commands = catalogue.resolve(window_class.permissions);
    if (!commands) fatal("the access table does not resolve: " + commands.error());
    for (const auto& command : *commands) {
      CommandGrant grant;
      // Webviews and the remote pattern stay unset, so the window label alone decides, and only
      // for local pages.
      grant.windows.emplace_back(std::string(window_class.window));
      if (command.plugin == "http") {
        UrlScope scope;
        for (std::string_view path : window_class.fetch_paths) {
          scope.allow.push_back(json::Value::object(
              {{"url", "https://" + std::string(api_host) + std::string(path)}}));
        }
        // The id is stored before the increment below, so the grant and its scope share one key.
        grant.scope_id = next_scope;
        table.url_scopes.emplace(next_scope++, std::move(scope));
      }
      // Appending keeps duplicates as separate grants, and find_in returns both.
      table.allowed["plugin:" + command.plugin + "|" + command.command].push_back(std::move(grant));
    }
  }
  // Nothing is denied and no grant is remote, so decide_access refuses remote pages every command.
  return table;
}

}  // namespace vk::config
