/*
 * Turns a compiled-in table of command names into permissions and default sets, and expands
 * permission references into the commands they allow. build_permission_catalogue walks kManifests
 * once, generating an allow and a deny permission for each command and copying the default members
 * as unresolved text. Those members get their meaning only in PermissionCatalogue::resolve, which
 * follows sets recursively, across manifests where a reference names one, until it reaches single
 * permissions. The lookups return pointers into the catalogue's own maps, null when nothing is
 * found, so the catalogue must outlive them.
 */
#include "config/permission_catalogue.hpp"

#include <initializer_list>
#include <utility>

#include "common/fatal.hpp"

namespace vk::config {
namespace {

using Names = std::initializer_list<std::string_view>;

// One manifest as compiled in: the commands its permissions are generated
// from (in byte order) and the members of its default set (in stored order).
struct ManifestSource {
  // Doubles as the catalogue key and as the part before the last colon in a reference, so renaming
  // a manifest means changing the references that spell it out, such as "core:path:default" in the
  // "core" entry.
  std::string_view name;
  // Spelled with underscores, as the command is called. Each name yields two permissions: the 184
  // names in the table give 368, and the opener's extra one makes 369. Two names that differ only
  // in "_" against "-" would collide on one identifier.
  Names commands;
  // References in the spelling of generated identifiers, so "emit_to" appears here as
  // "allow-emit-to". Building the catalogue does not check them; a name that matches nothing
  // surfaces as an error when resolve reaches it. Their order is the order in which resolve lists
  // the commands.
  Names defaults;
};

// In byte order of the manifest name.
const ManifestSource kManifests[] = {
    {"core",
     {},
     {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
      "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
      "core:tray:default"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers",
      "identifier", "name", "register_listener", "remove_data_store", "remove_listener",
      "set_app_theme", "set_dock_visibility", "supports_multiple_windows", "toolkit_version",
      "version"},
     {"allow-version", "allow-name", "allow-toolkit-version", "allow-identifier",
      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
      "allow-supports-multiple-windows"}},
    {"core:event",
     {"emit", "emit_to", "listen", "unlisten"},
     {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
    {"core:menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"},
     {"allow-new",
      "allow-append",
      "allow-prepend",
      "allow-insert",
      "allow-remove",
      "allow-remove-at",
      "allow-items",
      "allow-get",
      "allow-popup",
      "allow-create-default",
      "allow-set-as-app-menu",
      "allow-set-as-window-menu",
      "allow-text",
      "allow-set-text",
      "allow-is-enabled",
      "allow-set-enabled",
      "allow-set-accelerator",
      "allow-set-as-windows-menu-for-nsapp",
      "allow-set-as-help-menu-for-nsapp",
      "allow-is-checked",
      "allow-set-checked",
      "allow-set-icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join", "allow-dirname",
      "allow-extname", "allow-basename", "allow-is-absolute"}},
    {"core:resources", {"close"}, {"allow-close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
      "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
      "allow-set-icon-as-template", "allow-set-icon-with-as-template",
      "allow-set-show-menu-on-left-click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
      "webview_show", "webview_size"},
     {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
      "allow-internal-toggle-devtools"}},
    {"core:window",
     {"activity_name",
      "available_monitors",
      "center",
      "close",
      "create",
      "current_monitor",
      "cursor_position",
      "destroy",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "request_user_attention",
      "scale_factor",
      "scene_identifier",
      "set_always_on_bottom",
      "set_always_on_top",
      "set_background_color",
      "set_badge_count",
      "set_badge_label",
      "set_closable",
      "set_content_protected",
      "set_cursor_grab",
      "set_cursor_icon",
      "set_cursor_position",
      "set_cursor_visible",
      "set_decorations",
      "set_effects",
      "set_enabled",
      "set_focus",
      "set_focusable",
      "set_fullscreen",
      "set_icon",
      "set_ignore_cursor_events",
      "set_max_size",
      "set_maximizable",
      "set_min_size",
      "set_minimizable",
      "set_overlay_icon",
      "set_position",
      "set_progress_bar",
      "set_resizable",
      "set_shadow",
      "set_simple_fullscreen",
      "set_size",
      "set_size_constraints",
      "set_skip_taskbar",
      "set_theme",
      "set_title",
      "set_title_bar_style",
      "set_visible_on_all_workspaces",
      "show",
      "start_dragging",
      "start_resize_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"},
     {"allow-get-all-windows",    "allow-scale-factor",
      "allow-inner-position",     "allow-outer-position",
      "allow-inner-size",         "allow-outer-size",
      "allow-is-fullscreen",      "allow-is-minimized",
      "allow-is-maximized",       "allow-is-focused",
      "allow-is-decorated",       "allow-is-resizable",
      "allow-is-maximizable",     "allow-is-minimizable",
      "allow-is-closable",        "allow-is-visible",
      "allow-is-enabled",         "allow-title",
      "allow-current-monitor",    "allow-primary-monitor",
      "allow-monitor-from-point", "allow-available-monitors",
      "allow-cursor-position",    "allow-theme",
      "allow-is-always-on-top",   "allow-activity-name",
      "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
    {"http",
     {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
     {"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
      "allow-fetch-cancel-body"}},
    {"opener",
     {"open_path", "open_url", "reveal_item_in_dir"},
     {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
    {"process", {"exit", "restart"}, {"allow-exit", "allow-restart"}},
    {"roomplan",
     {"is_room_scan_available", "start_room_scan"},
     {"allow-start-room-scan", "allow-is-room-scan-available"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"allow-open"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
};

// "allow-" or "deny-" and the command with every "_" replaced by "-".
std::string generated_identifier(std::string_view prefix, std::string_view command) {
  // The prefix brings its own dash and is copied unchanged; only the command is rewritten.
  // "allow-" with "is_room_scan_available" gives "allow-is-room-scan-available".
  std::string identifier(prefix);
  for (char c : command) identifier.push_back(c == '_' ? '-' : c);
  return identifier;
}

// The one permission outside the generation rule: the URLs the opener may
// open by default. It allows no command.
Permission default_urls_permission() {
  Permission permission;
  permission.identifier = "allow-default-urls";
  std::vector<json::Value> urls;
  // Each entry is an object with a "url" string, the same shape that entry_pattern in
  // fetch_scope.cpp reads.
  for (std::string_view url : {"mailto:*", "tel:*", "http://*", "https://*"}) {
    urls.push_back(json::Value::object({{"url", std::string(url)}}));
  }
  // Assigning the vector makes the optional present, which tells this permission apart from the
  // generated ones: they leave both scopes absent.
  permission.scope_allow = std::move(urls);
  return permission;
}

void insert_unique(std::map<std::string, Permission, std::less<>>& permissions,
                   Permission permission) {
  // The key is a copy because the stored permission keeps its identifier too; moving the string
  // out of it would leave the map value without a name.
  std::string key = permission.identifier;
  // emplace leaves an existing entry as it was and reports false, so a repeat shows up in
  // `inserted` instead of replacing the earlier permission.
  const bool inserted = permissions.emplace(std::move(key), std::move(permission)).second;
  check_invariant(inserted, "a permission identifier repeats in its manifest");
}

// "core:window:default" -> {"core:window", "default"}: the identifier follows
// the last colon.
std::pair<std::string_view, std::string_view> split_reference(std::string_view reference) {
  const std::size_t colon = reference.rfind(':');
  // A bare identifier such as "allow-version" comes back with an empty manifest name, which
  // resolve replaces with the manifest it is working in.
  if (colon == std::string_view::npos) return {std::string_view(), reference};
  return {reference.substr(0, colon), reference.substr(colon + 1)};
}

// "core:window" becomes "window", while "http" and the bare "core", which lacks the colon, stay as
// they are. The result is a view into the argument and lives no longer than its text.
std::string_view plugin_of(std::string_view manifest) {
  constexpr std::string_view kCore = "core:";
  return manifest.substr(0, kCore.size()) == kCore ? manifest.substr(kCore.size()) : manifest;
}

}  // namespace

const Permission* PluginManifest::find_permission(std::string_view identifier) const {
  // The map's std::less<> comparator lets a string_view be looked up directly, without building a
  // std::string for the key.
  auto found = permissions.find(identifier);
  return found == permissions.end() ? nullptr : &found->second;
}

const PermissionSet* PluginManifest::find_set(std::string_view identifier) const {
  // "default" is answered from default_set alone, even when that is absent; an entry of that name
  // in permission_sets would not be found.
  if (identifier == "default") return default_set ? &*default_set : nullptr;
  auto found = permission_sets.find(identifier);
  return found == permission_sets.end() ? nullptr : &found->second;
}

const PluginManifest* PermissionCatalogue::find(std::string_view manifest) const {
  auto found = manifests_.find(manifest);
  return found == manifests_.end() ? nullptr : &found->second;
}

Expected<std::vector<PermissionCatalogue::AllowedCommand>, std::string>
PermissionCatalogue::resolve(std::span<const std::string_view> references,
                             std::string_view home) const {
  // Filled by the recursion below as it goes. If a later reference fails, the commands collected
  // so far are dropped and the caller gets only the error.
  std::vector<AllowedCommand> allowed;
  // Sets nest only a few levels deep; a set that names itself would loop, so
  // the depth is bounded.
  constexpr int kMaxDepth = 8;
  // A lambda cannot name itself, so it receives itself as `self`. For example, "core:default" at
  // depth 0 leads to "core:window:default" at depth 1 and its member "allow-title" at depth 2,
  // which adds manifest "core:window", plugin "window", command "title".
  auto walk = [&](auto& self, std::string_view reference, std::string_view in_manifest,
                  int depth) -> Expected<void, std::string> {
    // Depths 0 to 8 are accepted. A set that contains itself therefore ends in this error at depth
    // 9 instead of recursing without end.
    if (depth > kMaxDepth) {
      return unexpected("permission sets nest too deeply at `" + std::string(reference) + "`");
    }
    auto [manifest_name, identifier] = split_reference(reference);
    // A top-level bare identifier falls back to `home`; with `home` left empty, the lookup below
    // finds no manifest of that name in the built catalogue and reports an error.
    if (manifest_name.empty()) manifest_name = in_manifest;
    const PluginManifest* manifest = find(manifest_name);
    if (manifest == nullptr) {
      return unexpected("unknown permission manifest `" + std::string(manifest_name) + "`");
    }
    // Sets are tried before permissions, so a set would hide a permission of the same identifier
    // in its manifest.
    if (const PermissionSet* set = manifest->find_set(identifier)) {
      for (const std::string& member : set->permissions) {
        // Members are resolved against the manifest that holds the set, not against `home`:
        // "allow-close" inside "core:resources" means that manifest's own permission. The first
        // failure stops the walk and is passed up unchanged.
        if (auto done = self(self, member, manifest_name, depth + 1); !done) return done;
      }
      return {};
    }
    const Permission* permission = manifest->find_permission(identifier);
    if (permission == nullptr) {
      return unexpected("unknown permission `" + std::string(reference) + "`");
    }
    // A deny permission has an empty commands_allowed, as has "allow-default-urls", so they add
    // nothing and are not errors. commands_denied is not consulted, so a denial does not remove a
    // command that another reference allows.
    for (const std::string& command : permission->commands_allowed) {
      // The names are copied into strings, so the result stays valid after the references and the
      // catalogue are gone.
      allowed.push_back(AllowedCommand{std::string(manifest_name),
                                       std::string(plugin_of(manifest_name)), command});
    }
    return {};
  };
  for (std::string_view reference : references) {
    if (auto done = walk(walk, reference, home, 0); !done) return unexpected(done.error());
  }
  return allowed;
}

PermissionCatalogue build_permission_catalogue() {
  std::map<std::string, PluginManifest, std::less<>> manifests;
  for (const ManifestSource& source : kManifests) {
    PluginManifest manifest;
    for (std::string_view command : source.commands) {
      Permission allow;
      // For "fetch_send" this pass stores "allow-fetch-send" and "deny-fetch-send"; both keep the
      // original "fetch_send" as their command, since only the identifier takes dashes.
      allow.identifier = generated_identifier("allow-", command);
      allow.commands_allowed.emplace_back(command);
      insert_unique(manifest.permissions, std::move(allow));
      Permission deny;
      deny.identifier = generated_identifier("deny-", command);
      deny.commands_denied.emplace_back(command);
      insert_unique(manifest.permissions, std::move(deny));
    }
    // The opener's default set lists "allow-default-urls", which no command generates. Without
    // this entry, resolving "opener:default" would fail with an unknown permission.
    if (source.name == "opener") insert_unique(manifest.permissions, default_urls_permission());
    PermissionSet defaults;
    defaults.identifier = "default";
    for (std::string_view member : source.defaults) defaults.permissions.emplace_back(member);
    // Every manifest gets a default set, so the reference "<manifest>:default" finds one for each
    // name in the table.
    manifest.default_set = std::move(defaults);
    // The map orders manifests by name whatever the order of kManifests; a repeated name would
    // leave the first manifest in place and fail the check below.
    const bool inserted = manifests.emplace(std::string(source.name), std::move(manifest)).second;
    check_invariant(inserted, "a permission manifest repeats");
  }
  return PermissionCatalogue(std::move(manifests));
}

}  // namespace vk::config
