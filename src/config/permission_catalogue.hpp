#pragma once
// The permission catalogue: the permissions defined for the framework's
// command groups and for the plugins the shell registers, one manifest each,
// with each manifest's default set. Compiled in; built once while the
// application context is built and only read afterwards (shared without a
// lock). The access table is this catalogue resolved for the two window
// classes (access_table.hpp).
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk::config {

// One permission: the commands it allows or denies, by their names within the
// plugin ("close" of "plugin:window|close"), and an optional scope.
struct Permission {
  std::string identifier;
  std::optional<std::string> text;  // absent throughout
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<json::Value>> scope_allow;
  std::optional<std::vector<json::Value>> scope_deny;  // absent throughout
};

// A named list of permission references: a bare identifier names a permission
// of the set's own manifest ("allow-version"); "<manifest>:<identifier>" names
// an entry of that manifest ("core:path:default", "process:allow-restart").
struct PermissionSet {
  std::string identifier;
  std::string text;  // empty throughout
  std::vector<std::string> permissions;
};

struct PluginManifest {
  std::optional<PermissionSet> default_set;
  // Keyed by identifier, in byte order.
  std::map<std::string, Permission, std::less<>> permissions;
  // Sets other than the default set; empty throughout.
  std::map<std::string, PermissionSet, std::less<>> permission_sets;
  std::optional<json::Value> json_value;  // absent throughout

  [[nodiscard]] const Permission* find_permission(std::string_view identifier) const;
  // "default" finds the default set; any other name the named sets.
  [[nodiscard]] const PermissionSet* find_set(std::string_view identifier) const;
};

// Manifest name to manifest, in byte order of the name. A manifest name is a
// plugin's name, "core:" and a built-in command group's name, or "core".
class PermissionCatalogue {
 public:
  explicit PermissionCatalogue(std::map<std::string, PluginManifest, std::less<>> manifests)
      : manifests_(std::move(manifests)) {}

  [[nodiscard]] const std::map<std::string, PluginManifest, std::less<>>& manifests() const {
    return manifests_;
  }
  [[nodiscard]] const PluginManifest* find(std::string_view manifest) const;

  // One command that a resolved reference allows: the plugin it is called
  // under (the manifest name without "core:") and its name there.
  struct AllowedCommand {
    std::string manifest;
    std::string plugin;
    std::string command;
  };
  // The commands that `references` allow, in order and with repeats: a set
  // stands for its members in order, an allow-permission for its commands; a
  // deny-permission and a permission without commands stand for nothing. A
  // bare identifier is looked up in `home` (the manifest of the set that
  // holds it). An unknown reference or manifest is an error naming it.
  [[nodiscard]] Expected<std::vector<AllowedCommand>, std::string> resolve(
      std::span<const std::string_view> references, std::string_view home = {}) const;

 private:
  std::map<std::string, PluginManifest, std::less<>> manifests_;
};

// The catalogue of this shell: 16 manifests, 369 permissions.
[[nodiscard]] PermissionCatalogue build_permission_catalogue();

}  // namespace vk::config
