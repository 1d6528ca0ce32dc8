/*
 * Proves an installed connector runtime by walking from the resource folder to the browser's
 * bytes. verify_connector_runtime resolves each path and confines it to the root, parses the
 * manifest, compares it with the pins, and only then joins the browser path and hashes that file.
 * Each step uses results that earlier steps have checked, so their order matters. Failures from
 * every step collapse into the same error.
 */
#include "whatsapp/runtime_manifest.hpp"

#include <utility>

#include "common/sha256.hpp"
#include "json/reader.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_system.hpp"
#include "whatsapp/record_io.hpp"
#include "whatsapp/runtime_pins.hpp"

namespace vk::whatsapp {
namespace {

constexpr std::size_t kHashBufferBytes = 65'536;
// Must equal the number of visits in for_each_field: the array form is checked against this size
// and then indexed once per visit.
constexpr std::size_t kManifestFieldCount = 12;

tl::unexpected<BridgeError> no_runtime() { return tl::unexpected(BridgeError(kNoRuntime)); }

// Visits the fields in declaration order with their keys.
template <class Visit>
void for_each_field(RuntimeManifest& m, Visit&& visit) {
  // The order of these calls is part of the array format, since a field's position is its index
  // there: protocolVersion is element 0 and architecture element 11. Reordering them would leave
  // the object form working but misread arrays.
  visit("protocolVersion", m.protocol_version);
  visit("connectorVersion", m.connector_version);
  visit("whatsappWebJsVersion", m.whatsapp_web_js_version);
  visit("puppeteerVersion", m.puppeteer_version);
  visit("capabilities", m.capabilities);
  visit("browserRevision", m.browser_revision);
  visit("browserVersion", m.browser_version);
  visit("browserArchiveSha256", m.browser_archive_sha256);
  visit("browserExecutableSha256", m.browser_executable_sha256);
  visit("relativeBrowserExecutable", m.relative_browser_executable);
  visit("platform", m.platform);
  visit("architecture", m.architecture);
}

bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    // Changes ASCII letters only and does not depend on the locale; digits pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Expected<std::filesystem::path, BridgeError> canonical_path_inside(
    const std::filesystem::path& root, const std::filesystem::path& candidate) {
  // Both sides are resolved before they are compared, so a link or ".." inside the root that leads
  // elsewhere is judged by where it ends up.
  const auto canonical_root = platform::canonical_path(root);
  if (!canonical_root) return no_runtime();
  auto canonical = platform::canonical_path(candidate);
  if (!canonical) return no_runtime();
  // The root itself is ruled out separately, so a candidate such as "root/." does not pass.
  if (!platform::path_is_within(*canonical_root, *canonical) || *canonical == *canonical_root) {
    return no_runtime();
  }
  return std::move(*canonical);
}

Expected<RuntimeManifest, BridgeError> parse_runtime_manifest(std::string_view text) {
  // Repeated keys have to be caught while parsing: a parsed object holds a key once, so the count
  // in complete() could not reveal them.
  auto root = json::read_json(text, {.reject_duplicate_keys = true});
  if (!root) return no_runtime();
  RuntimeManifest manifest;
  if (root->is_object()) {
    detail::RecordReader fields(*root);
    for_each_field(manifest, [&](std::string_view key, auto& field) { fields.field(key, field); });
    if (!fields.complete()) return no_runtime();
  } else if (root->is_array()) {
    if (root->size() != kManifestFieldCount) return no_runtime();
    std::size_t index = 0;
    bool ok = true;
    for_each_field(manifest, [&](std::string_view /*key*/, auto& field) {
      // After the first failure the && skips both the read and the index step. With the size
      // checked above, index reaches at most 11 on a read.
      ok = ok && detail::read_value((*root)[index++], field);
    });
    if (!ok) return no_runtime();
  } else {
    return no_runtime();
  }
  return manifest;
}

Expected<RuntimeManifest, BridgeError> read_runtime_manifest(
    const std::filesystem::path& manifest) {
  auto text =
      platform::read_regular_file(manifest, kMaxRuntimeManifestBytes, platform::FinalLink::Follow);
  if (!text) return no_runtime();
  return parse_runtime_manifest(*text);
}

Expected<void, BridgeError> check_runtime_pins(const RuntimeManifest& m) {
  // The executable digest is tested only for its form here, because its value is compared with the
  // hashed file later. The other fields must match their pinned values.
  const bool pinned = m.protocol_version == kPinnedProtocolVersion &&
                      m.connector_version == kPinnedConnectorVersion &&
                      m.whatsapp_web_js_version == kPinnedWhatsappWebJsVersion &&
                      m.puppeteer_version == kPinnedPuppeteerVersion &&
                      m.browser_revision == kPinnedBrowserRevision &&
                      m.browser_version == kPinnedBrowserVersion && m.platform == kPinnedPlatform &&
                      m.architecture == kPinnedArchitecture && capabilities_match(m.capabilities) &&
                      m.browser_archive_sha256 == kPinnedBrowserArchiveSha256 &&
                      is_hex_digest(m.browser_executable_sha256) &&
                      m.relative_browser_executable == kPinnedRelativeBrowserExecutable;
  if (!pinned) return no_runtime();
  return {};
}

Expected<std::filesystem::path, BridgeError> join_relative_browser_path(
    const std::filesystem::path& connector_folder, std::string_view relative) {
  // A NUL would end the path early once it is passed to the system as a C string, so the file
  // opened would differ from the text checked.
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return no_runtime();
  const std::filesystem::path rel(relative);
  // Joining a rooted path with "/" would discard connector_folder and keep only the right-hand
  // side.
  if (rel.has_root_path()) return no_runtime();
  for (const auto& part : rel) {
    // An empty part is what a trailing "/" leaves; it names nothing.
    if (part.empty()) return no_runtime();
  }
  // Works on the text alone: "/r/c" joined with "../b/./x" gives "/r/b/x". The result may
  // therefore leave the connector folder, and the caller must still confine it to the root.
  return (connector_folder / rel).lexically_normal();
}

Expected<std::string, BridgeError> sha256_file_hex(const std::filesystem::path& file) {
  auto opened = platform::open_regular_file(file, platform::FinalLink::Follow);
  if (!opened) return no_runtime();
  std::vector<std::uint8_t> buffer(kHashBufferBytes);
  Sha256 hasher;
  // The file passes through the hasher chunk by chunk, so memory use stays at one buffer whatever
  // the browser's size.
  auto read = platform::read_to_end(opened->file, buffer, [&](std::span<const std::uint8_t> chunk) {
    hasher.update(chunk);
    return true;
  });
  // Tested before the digest is finished, so a file read only in part never yields a hash.
  if (!read) return no_runtime();
  return hasher.finish_hex();
}

Expected<ConnectorRuntimePaths, BridgeError> verify_connector_runtime(const BridgeHost& host) {
  const auto resources = host.resource_folder();
  if (!resources) return no_runtime();
  auto root = platform::canonical_path(*resources);
  if (!root) return no_runtime();
  ConnectorRuntimePaths paths;
  paths.resource_root = std::move(*root);
  // r, and c below, refer to members of `paths`, so those members must be filled before use and
  // left in place until the return.
  const auto& r = paths.resource_root;

  auto connector = canonical_path_inside(r, r / kConnectorFolder);
  if (!connector) return no_runtime();
  paths.connector_folder = std::move(*connector);
  const auto& c = paths.connector_folder;
  auto entry = canonical_path_inside(r, c / kConnectorEntryScript);
  if (!entry) return no_runtime();
  paths.entry_script = std::move(*entry);
  auto manifest_path = canonical_path_inside(r, c / kRuntimeManifestFile);
  if (!manifest_path) return no_runtime();
  paths.manifest = std::move(*manifest_path);

  const auto manifest = read_runtime_manifest(paths.manifest);
  // The pins come before the browser is touched, so a wrong manifest costs no hashing of a large
  // file.
  if (!manifest || !check_runtime_pins(*manifest)) return no_runtime();

  // Since c is already canonical, a leading ".." in the relative path drops a real parent folder
  // and not the name of a link.
  const auto joined = join_relative_browser_path(c, manifest->relative_browser_executable);
  if (!joined) return no_runtime();
  // Resolved again after the textual join, because a link further down the joined path could still
  // lead out of the root.
  auto browser = canonical_path_inside(r, *joined);
  if (!browser) return no_runtime();
  paths.browser_executable = std::move(*browser);

  const auto digest = sha256_file_hex(paths.browser_executable);
  // The computed digest is in lower case while the manifest may use either, so only the manifest's
  // side is converted: "AB" there matches "ab" here.
  if (!digest || *digest != ascii_lower(manifest->browser_executable_sha256)) return no_runtime();
  return paths;
}

}  // namespace vk::whatsapp
