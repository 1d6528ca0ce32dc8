#pragma once
// The connector runtime this build was made for. The installed manifest must
// name every one of these values before the connector is started, and the
// connector's HELLO must repeat the protocol, versions and capabilities.
// Texts are compared byte for byte, case-sensitively.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk::whatsapp {

inline constexpr std::uint64_t kPinnedProtocolVersion = 1;
inline constexpr std::string_view kPinnedConnectorVersion = "0.1.0";
inline constexpr std::string_view kPinnedWhatsappWebJsVersion = "1.34.7";
inline constexpr std::string_view kPinnedPuppeteerVersion = "24.38.0";
inline constexpr std::string_view kPinnedBrowserRevision = "1582197";
inline constexpr std::string_view kPinnedBrowserVersion = "146.0.7680.31";

// The manifest names the platform and browser build the connector package was
// made for; the bridge only checks these texts, hashes the browser and passes
// its path on.
inline constexpr std::string_view kPinnedPlatform = "win32";
inline constexpr std::string_view kPinnedArchitecture = "x64";
inline constexpr std::string_view kPinnedRelativeBrowserExecutable =
    "../whatsapp-browser/chrome-win64/chrome.exe";

// The SHA-256 of the browser archive the installed browser was unpacked from,
// as 64 lower-case hexadecimal digits. Only compared with the manifest's
// `browserArchiveSha256`; no archive is read.
inline constexpr std::string_view kPinnedBrowserArchiveSha256 =
    "bb41f1e9ad72abae7766e0fb92717a201b6ddebf2b0c5a40e789b34710bc08fc";

// The capabilities the connector must offer, in this order.
inline constexpr std::array<std::string_view, 5> kRequiredCapabilities = {
    "qr_pairing", "paged_sync", "live_message_deltas", "ordered_send", "profile_erasure"};

// True exactly when `capabilities` holds the five required capabilities in
// their order and nothing else.
[[nodiscard]] inline bool capabilities_match(std::span<const std::string> capabilities) noexcept {
  if (capabilities.size() != kRequiredCapabilities.size()) return false;
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (capabilities[i] != kRequiredCapabilities[i]) return false;
  }
  return true;
}

}  // namespace vk::whatsapp
