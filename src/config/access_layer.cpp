/*
 * Bundles the permission catalogue, the access table and the scope caches into one immutable
 * shared object and answers access questions from it. A command is decided first: decide_access
 * gives either a refusal or the scope ids of the grants that matched. Those ids lead to the second
 * question, since check_fetch_scope takes them with a parsed URL and judges it against the same
 * layer. The shell open test stands apart and looks only at its target text.
 */
#include "config/access_layer.hpp"

#include <utility>
#include <vector>

#include "common/fatal.hpp"
#include "config/app_context.hpp"

namespace vk::config {

std::shared_ptr<const AccessLayer> build_access_layer(std::string_view api_host) {
  // The table is derived from the catalogue and the caches from the table, so the moves wait until
  // all three exist.
  PermissionCatalogue catalogue = build_permission_catalogue();
  AccessTable table = build_access_table(catalogue, api_host);
  ScopeCaches caches = make_scope_caches(table);
  return std::make_shared<const AccessLayer>(
      AccessLayer{std::move(catalogue), std::move(table), std::move(caches)});
}

framework::AccessDecision decide_access(const AccessLayer& layer,
                                        const framework::AccessRequest& request) {
  const AccessTable& table = layer.table;
  // substr clamps its length, so a command shorter than the prefix, even an empty one, compares
  // unequal instead of throwing.
  const bool plugin_command =
      request.command.substr(0, framework::kPluginPrefix.size()) == framework::kPluginPrefix;
  // The empty list is a pass, not a refusal: the call goes on without scopes.
  if (!plugin_command && request.origin.local && !table.app_commands_governed) {
    return std::vector<std::uint64_t>{};
  }
  const auto refused = [&] { return unexpected(framework::not_allowed_message(request.command)); };
  // Denials come before grants, so one that matches this window or webview and origin outweighs
  // any number of grants.
  if (!AccessTable::find_in(table.denied, request.command, request.window_label,
                            request.webview_label, request.origin)
           .empty()) {
    return refused();
  }
  const auto grants = table.find_grants(request.command, request.window_label,
                                        request.webview_label, request.origin);
  if (grants.empty()) return refused();
  std::vector<std::uint64_t> scope_ids;
  for (const CommandGrant* grant : grants) {
    // A grant without a scope id still admits the call; it just adds nothing to the list.
    if (grant->scope_id) scope_ids.push_back(*grant->scope_id);
  }
  return scope_ids;
}

framework::AccessHook make_access_hook(std::shared_ptr<const AccessLayer> layer) {
  // Tested once here because the lambda dereferences the pointer on each call without looking.
  check_invariant(layer != nullptr, "an access hook was made without the access layer");
  return [layer = std::move(layer)](const framework::AccessRequest& request) {
    return decide_access(*layer, request);
  };
}

framework::AccessHook make_access_hook(const AppContext& context) {
  return make_access_hook(context.access);
}

Expected<void, std::string> check_fetch_scope(const AccessLayer& layer,
                                              std::span<const std::uint64_t> scope_ids,
                                              const Url& url) {
  return check_url_scopes(layer.table, layer.caches, "http", scope_ids, url);
}

FetchScopeCheck make_fetch_scope_check(const AppContext& context) {
  std::shared_ptr<const AccessLayer> layer = context.access;
  check_invariant(layer != nullptr, "a fetch check was made without the access layer");
  return [layer = std::move(layer)](std::span<const std::uint64_t> scope_ids, const Url& url) {
    return check_fetch_scope(*layer, scope_ids, url);
  };
}

// The casts matter where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// count as a blank.
bool shell_open_allowed(std::string_view target) {
  // The target goes to the system as it is, so it must be what the parser
  // read: nothing trimmed at its ends, no tab or line break dropped inside.
  if (target.empty() || static_cast<unsigned char>(target.front()) <= 0x20 ||
      static_cast<unsigned char>(target.back()) <= 0x20 ||
      target.find_first_of("\t\n\r") != std::string_view::npos) {
    return false;
  }
  // No base is given, so relative text such as "a/b" fails to parse and is refused.
  auto url = parse_url(target);
  if (!url) return false;
  // The parser lower-cases the scheme, so "HTTPS:" passes this comparison too.
  if (url->scheme == "http" || url->scheme == "https") return url->host.has_value();
  return url->scheme == "mailto" || url->scheme == "tel";
}

}  // namespace vk::config
