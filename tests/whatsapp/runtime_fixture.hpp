#pragma once
// An installed connector runtime that passes every check, in a fresh
// temporary folder:
//
//   <tmp>/install/                                     the resource folder R
//   R/resources/whatsapp-connector/index.mjs          a copy, never a link
//   R/resources/whatsapp-connector/runtime.json       the pinned manifest
//   R/resources/whatsapp-browser/chrome-win64/chrome.exe   a few fixed bytes
//   <tmp>/app-data/                                    not created: first use does
//
// Tests change one thing and expect a refusal; `host()` hands the folders to
// the bridge. The entry script is the given file copied in (a connector
// stand-in a later test runs), or a placeholder.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "support/temp_dir.hpp"
#include "test_bridge_host.hpp"
#include "whatsapp/runtime_manifest.hpp"
#include "whatsapp/runtime_pins.hpp"

namespace vk::whatsapp::testing {

// The stand-in browser executable.
inline constexpr std::string_view kFakeBrowserBytes = "MZ\x90 stand-in browser for tests\n";

// One manifest member: its key and its value as JSON text.
struct ManifestMember {
  std::string key;
  std::string value;
};

// The members of a valid manifest in declaration order, naming a browser
// with digest `browser_sha256`.
inline std::vector<ManifestMember> pinned_manifest_members(std::string_view browser_sha256) {
  const auto text = [](std::string_view value) { return "\"" + std::string(value) + "\""; };
  std::string capabilities = "[";
  for (std::string_view capability : kRequiredCapabilities) {
    if (capabilities.size() > 1) capabilities += ",";
    capabilities += text(capability);
  }
  capabilities += "]";
  return {
      {"protocolVersion", std::to_string(kPinnedProtocolVersion)},
      {"connectorVersion", text(kPinnedConnectorVersion)},
      {"whatsappWebJsVersion", text(kPinnedWhatsappWebJsVersion)},
      {"puppeteerVersion", text(kPinnedPuppeteerVersion)},
      {"capabilities", capabilities},
      {"browserRevision", text(kPinnedBrowserRevision)},
      {"browserVersion", text(kPinnedBrowserVersion)},
      {"browserArchiveSha256", text(kPinnedBrowserArchiveSha256)},
      {"browserExecutableSha256", text(browser_sha256)},
      {"relativeBrowserExecutable", text(kPinnedRelativeBrowserExecutable)},
      {"platform", text(kPinnedPlatform)},
      {"architecture", text(kPinnedArchitecture)},
  };
}

// The members with `key`'s value replaced.
inline std::vector<ManifestMember> with_member(std::vector<ManifestMember> members,
                                               std::string_view key, std::string value) {
  for (ManifestMember& member : members) {
    if (member.key == key) member.value = value;
  }
  return members;
}

// {"key":value,...} in the members' order.
inline std::string manifest_object(const std::vector<ManifestMember>& members) {
  std::string out = "{";
  for (const ManifestMember& member : members) {
    if (out.size() > 1) out += ",";
    out += "\"" + member.key + "\":" + member.value;
  }
  return out + "}";
}

// [value,...] in the members' order.
inline std::string manifest_array(const std::vector<ManifestMember>& members) {
  std::string out = "[";
  for (const ManifestMember& member : members) {
    if (out.size() > 1) out += ",";
    out += member.value;
  }
  return out + "]";
}

class RuntimeFixture {
 public:
  explicit RuntimeFixture(const std::filesystem::path& entry_script_source = {})
      : root_(dir_.path() / "install") {
    std::filesystem::create_directories(connector_folder());
    std::filesystem::create_directories(browser_path().parent_path());
    if (entry_script_source.empty()) {
      vk::testing::write_file(entry_script(), "// connector stand-in\n");
    } else {
      std::filesystem::copy_file(entry_script_source, entry_script());
    }
    write_browser(kFakeBrowserBytes);
    write_manifest(manifest_object(members()));
  }

  // The temporary folder around everything; outside the resource folder.
  [[nodiscard]] const std::filesystem::path& temp_folder() const { return dir_.path(); }
  [[nodiscard]] const std::filesystem::path& resource_root() const { return root_; }
  [[nodiscard]] std::filesystem::path connector_folder() const { return root_ / kConnectorFolder; }
  [[nodiscard]] std::filesystem::path entry_script() const {
    return connector_folder() / kConnectorEntryScript;
  }
  [[nodiscard]] std::filesystem::path manifest_path() const {
    return connector_folder() / kRuntimeManifestFile;
  }
  [[nodiscard]] std::filesystem::path browser_path() const {
    return root_ / "resources/whatsapp-browser/chrome-win64/chrome.exe";
  }
  [[nodiscard]] std::filesystem::path app_data_folder() const { return dir_.path() / "app-data"; }

  // The members of a manifest that passes, naming the current browser.
  [[nodiscard]] std::vector<ManifestMember> members() const {
    return pinned_manifest_members(sha256_hex(vk::testing::read_file(browser_path())));
  }

  void write_manifest(std::string_view text) const {
    vk::testing::write_file(manifest_path(), std::string(text));
  }
  // Replaces the browser; the manifest keeps naming the earlier digest.
  void write_browser(std::string_view bytes) const {
    vk::testing::write_file(browser_path(), std::string(bytes));
  }

  [[nodiscard]] FolderBridgeHost host() const { return {root_, app_data_folder()}; }

 private:
  vk::testing::TempDir dir_;
  std::filesystem::path root_;
};

}  // namespace vk::whatsapp::testing
