#pragma once
// The application context: the compiled-in configuration the shell is built
// from. Built once at start-up (build_app_context, on the builder thread of
// context_thread.hpp), then handed to the framework and only read: the
// framework takes the main window's settings, the policy, the asset table
// and the access layer's data from it, the plugins their settings. Nothing
// of it is read from a file at run time.
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/asset_table.hpp"
#include "config/default_icon.hpp"
#include "config/semver.hpp"
#include "framework/window_settings.hpp"
#include "json/value.hpp"

namespace vk::config {

// How the page's script is isolated from the native side: plainly, or
// through an isolation frame. The shell uses the plain pattern.
enum class PagePattern : std::uint8_t { Plain, Isolation };

struct SecuritySettings {
  // The one content-security policy of every page (content_security_policy()).
  std::string content_security_policy;
  // None: development builds run under the same policy.
  std::optional<std::string> dev_content_security_policy;
  // The directives for which the framework does not add nonces and the
  // table's hashes to served pages; empty, so it adds them everywhere.
  std::vector<std::string> policy_modification_disabled_for;
  PagePattern pattern = PagePattern::Plain;
  // The asset protocol (pages reading local files) is off, with no paths.
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_protocol_scope;
  bool freeze_prototype = false;
  // None: the access layer's data comes resolved in the context.
  std::vector<std::string> capabilities;
  // None: no custom response headers.
  std::map<std::string, std::string> headers;
};

// What only the build of the interface uses; the running shell reads neither.
struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> external_binaries;
};

// Plugin name to its settings, as JSON.
using PluginSettings = std::map<std::string, json::Value>;

struct ShellConfig {
  std::string product_name;
  std::string version;
  // Joined to the roaming application-data folder by the framework.
  std::string identifier;
  std::vector<framework::WindowSettings> windows;
  SecuritySettings security;
  BuildSettings build;
  BundleSettings bundle;
  PluginSettings plugins;
};

struct PackageIdentity {
  std::string name;  // an owned copy of the product name
  SemVer version;
  // Compiled-in texts, borrowed.
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// The permission catalogue, the access table with its fetch scopes, and the
// fetch scopes' decoded-value caches. Empty until they are compiled in.
struct AccessLayer {};

struct AppContext {
  ShellConfig config;
  AssetTable assets;
  std::span<const std::uint8_t, kDefaultIconBytes> default_icon = default_window_icon();
  PackageIdentity package;
  AccessLayer access;
};

// Builds the context around `assets`. Has no other input and no failure that
// returns: a compiled-in literal that does not parse is fatal.
[[nodiscard]] AppContext build_app_context(AssetTable assets);

// The main window's settings, as the configuration gives them.
[[nodiscard]] framework::WindowSettings main_window_settings();

}  // namespace vk::config
