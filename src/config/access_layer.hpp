#pragma once
// The data of the framework's access layer (the permission catalogue, the
// access table with its URL scopes, and one cache slot per scope) and the
// decisions made from it: the gate every IPC call passes before any handler
// runs, the fetch plugin's URL check and the shell plugin's open check.
//
// Built once while the application context is built and shared read-only
// afterwards (the cache slots fill themselves once, thread-safely), so the
// hooks made here may run on any thread and outlive the context.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/url.hpp"
#include "config/access_table.hpp"
#include "config/fetch_scope.hpp"
#include "config/permission_catalogue.hpp"
#include "framework/ipc.hpp"

namespace vk::config {

struct AppContext;

struct AccessLayer {
  PermissionCatalogue catalogue;
  AccessTable table;
  ScopeCaches caches;
};

// The catalogue, then the table and its scopes for the API server `api_host`,
// then one empty cache slot per scope id.
[[nodiscard]] std::shared_ptr<const AccessLayer> build_access_layer(std::string_view api_host);

// The gate for one call:
// - an application command (no "plugin:" prefix) from a local page passes
//   with no scope ids, whatever the window;
// - anything else needs a grant for its name (the full key, or the bare name
//   of an application command from a remote page), and no denial: without
//   one it is refused with "Command {name} not allowed by ACL";
// - a call that passes carries the URL scope ids of the grants that apply,
//   in table order.
[[nodiscard]] framework::AccessDecision decide_access(const AccessLayer& layer,
                                                      const framework::AccessRequest& request);

// `decide_access` as the framework's access hook; the hook shares the layer.
[[nodiscard]] framework::AccessHook make_access_hook(std::shared_ptr<const AccessLayer> layer);
[[nodiscard]] framework::AccessHook make_access_hook(const AppContext& context);

// Whether the fetch plugin may request `url` (http or https) for a call
// admitted with `scope_ids`; the error is "url not allowed on the configured
// scope: {href}". Thread-safe.
using FetchScopeCheck =
    std::function<Expected<void, std::string>(std::span<const std::uint64_t>, const Url&)>;
[[nodiscard]] Expected<void, std::string> check_fetch_scope(
    const AccessLayer& layer, std::span<const std::uint64_t> scope_ids, const Url& url);
// `check_fetch_scope` for the fetch plugin; the check shares the layer.
[[nodiscard]] FetchScopeCheck make_fetch_scope_check(const AppContext& context);

// What the shell plugin's `open` may hand to the system: an absolute http,
// https, mailto or tel URL that the URL parser reads as it stands (nothing
// at its ends or inside that the parser would drop); never a path, another
// scheme or a program named by the page. Pure.
[[nodiscard]] bool shell_open_allowed(std::string_view target);

}  // namespace vk::config
