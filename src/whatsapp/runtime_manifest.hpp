#pragma once
// The proof, before every start of the connector, that the installed
// connector runtime is exactly the one this build was made for: the connector
// folder and its files lie inside the resource folder, the manifest
// "runtime.json" names the pinned versions (runtime_pins.hpp), and the browser
// on disk has the digest the manifest declares.
//
// Nothing is cached: every call reads and hashes again. Every failure is
// "VK-WA-LOCAL-NO-RUNTIME" and carries no detail. The functions only read
// files, hold no lock and share nothing; all are re-entrant.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"

namespace vk::whatsapp {

// Where the runtime lies, relative to the resource folder.
inline constexpr std::string_view kConnectorFolder = "resources/whatsapp-connector";
inline constexpr std::string_view kConnectorEntryScript = "index.mjs";
inline constexpr std::string_view kRuntimeManifestFile = "runtime.json";

// The largest manifest read, in bytes; one byte more is refused.
inline constexpr std::size_t kMaxRuntimeManifestBytes = 65'536;

// The manifest's fields, in declaration order (the order of its array form).
struct RuntimeManifest {
  std::uint64_t protocol_version = 0;       // protocolVersion
  std::string connector_version;            // connectorVersion
  std::string whatsapp_web_js_version;      // whatsappWebJsVersion
  std::string puppeteer_version;            // puppeteerVersion
  std::vector<std::string> capabilities;    // capabilities
  std::string browser_revision;             // browserRevision
  std::string browser_version;              // browserVersion
  std::string browser_archive_sha256;       // browserArchiveSha256
  std::string browser_executable_sha256;    // browserExecutableSha256
  std::string relative_browser_executable;  // relativeBrowserExecutable
  std::string platform;                     // platform
  std::string architecture;                 // architecture
  bool operator==(const RuntimeManifest&) const = default;
};

// The canonical paths (every link resolved) the connector is started with.
struct ConnectorRuntimePaths {
  std::filesystem::path resource_root;
  std::filesystem::path connector_folder;
  std::filesystem::path entry_script;
  std::filesystem::path manifest;
  std::filesystem::path browser_executable;
};

// The whole check, in this order: the resource folder from `host` and its
// canonical form R; the connector folder, its entry script and its manifest,
// each canonical and strictly inside R; the manifest read and its pins
// checked; the browser path joined onto the connector folder, canonical and
// strictly inside R; its SHA-256 equal to the manifest's digest, compared
// after lower-casing that. Nothing is hashed before every pin holds.
[[nodiscard]] Expected<ConnectorRuntimePaths, BridgeError> verify_connector_runtime(
    const BridgeHost& host);

// The canonical form of `candidate`, which must exist and lie within the
// canonical form of `root`, component by component, without being `root`
// itself.
[[nodiscard]] Expected<std::filesystem::path, BridgeError> canonical_path_inside(
    const std::filesystem::path& root, const std::filesystem::path& candidate);

// Reads at most kMaxRuntimeManifestBytes + 1 bytes of the file and parses them
// with parse_runtime_manifest; a longer file is refused.
[[nodiscard]] Expected<RuntimeManifest, BridgeError> read_runtime_manifest(
    const std::filesystem::path& manifest);

// Parses a manifest text: one JSON value with only JSON white space around it
// (no byte-order mark), either an object holding each of the 12 keys exactly
// once in any order and no other key, or an array of exactly the 12 values in
// declaration order. `protocolVersion` is a JSON integer 0..2^64-1 without
// fraction or exponent, `capabilities` an array of strings, every other field
// a string. Judges no value.
[[nodiscard]] Expected<RuntimeManifest, BridgeError> parse_runtime_manifest(std::string_view text);

// Every pinned value, in order: protocol and connector version; library,
// puppeteer, browser revision and version; platform and architecture; the
// capabilities; the archive digest byte for byte; an executable digest of 64
// hexadecimal digits of either case; the relative browser path.
[[nodiscard]] Expected<void, BridgeError> check_runtime_pins(const RuntimeManifest& manifest);

// `relative` (non-empty, no NUL byte, not starting with "/", and made only of
// names, "." and "..") joined onto `connector_folder`, with "." dropped and
// each ".." removing the name before it, without looking at the disk.
[[nodiscard]] Expected<std::filesystem::path, BridgeError> join_relative_browser_path(
    const std::filesystem::path& connector_folder, std::string_view relative);

// The SHA-256 of the file as 64 lower-case hexadecimal digits, read through
// one buffer of 65,536 bytes; any read failure, an interrupted one included,
// is refused without a retry.
[[nodiscard]] Expected<std::string, BridgeError> sha256_file_hex(const std::filesystem::path& file);

}  // namespace vk::whatsapp
