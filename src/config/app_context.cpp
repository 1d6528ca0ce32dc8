/*
 * Assembles the application context from compiled-in values around the asset table passed in.
 * build_app_context fills the configuration first, taking the window and updater parts from their
 * own functions, then parses the version, and last adds the package identity. One version constant
 * feeds both the configuration text and the parsed form, so the two cannot differ.
 */
#include "config/app_context.hpp"

#include <utility>

#include "common/fatal.hpp"
#include "config/content_security_policy.hpp"
#include "config/deployment.hpp"

namespace vk::config {
namespace {

constexpr std::string_view kProductName = "Velkor Orvane";
constexpr std::string_view kIdentifier = "com.velkor.orvane";
constexpr std::string_view kAuthors = "Velkor";
// A hex escape takes in every hex digit that follows, so the space after the last one also ends
// it.
constexpr std::string_view kDescription =
    "Velkor Orvane \xe2\x80\x94 native desktop shell for the professional Vedic-astrology app.";
constexpr std::string_view kPackageName = "velkor-orvane";

json::Value updater_settings() {
  const std::string manifest = "/latest.json";
  // The array keeps this order, update host before mirror, and both share one manifest path.
  json::Value endpoints = json::Value::array();
  endpoints.push_back("https://" + std::string(deployment::kUpdateHost) + manifest);
  endpoints.push_back("https://" + std::string(deployment::kUpdateMirrorHost) + manifest);
  json::Value updater = json::Value::object();
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = std::string(deployment::kUpdaterPubkey);
  return updater;
}

}  // namespace

framework::WindowSettings main_window_settings() {
  framework::WindowSettings window;
  // The access table grants the main window its commands by this exact label. Renamed here alone,
  // the window would match no grant and its plugin calls would be refused.
  window.label = "main";
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 1440;
  window.height = 900;
  window.min_width = 1100;
  window.min_height = 720;
  window.center = true;
  window.theme = framework::Theme::Dark;
  return window;
}

AppContext build_app_context(AssetTable assets) {
  ShellConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(deployment::kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows.push_back(main_window_settings());
  config.security.content_security_policy = content_security_policy();
  config.build.dev_url = "http://localhost:5273/";
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/32x32.png",      "icons/64x64.png", "icons/128x128.png",
                         "icons/128x128@2x.png", "icons/icon.png",  "icons/icon.ico",
                         "icons/icon.icns"};
  config.bundle.external_binaries = {"binaries/vk-engine", "binaries/vk-whatsapp-connector"};
  config.plugins.emplace("shell", json::Value::object({{"open", true}}));
  config.plugins.emplace("updater", updater_settings());

  auto version = parse_semver(deployment::kVersion);
  // The version is dereferenced further down without another test, so a failed parse has to stop
  // here.
  if (!version) fatal("the compiled-in version does not parse: " + version.error());

  AppContext context{std::move(config), std::move(assets), default_window_icon(), {}, {}};
  // The name is read from the context because the local config was moved from just above. The
  // other texts are views of literals, which last as long as the program.
  context.package = PackageIdentity{context.config.product_name, std::move(*version), kAuthors,
                                    kDescription, kPackageName};
  return context;
}

}  // namespace vk::config
