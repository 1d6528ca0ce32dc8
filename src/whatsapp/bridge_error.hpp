#pragma once
// The nine error codes through which every WhatsApp failure reaches the page,
// either as a command rejection or as the bridge's last recorded error. Codes
// are compared byte for byte, case-sensitively, never trimmed.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk::whatsapp {

inline constexpr std::string_view kNoRuntime = "VK-WA-LOCAL-NO-RUNTIME";
inline constexpr std::string_view kQrExpired = "VK-WA-LOCAL-QR-EXPIRED";
inline constexpr std::string_view kAuthRejected = "VK-WA-LOCAL-AUTH-REJECTED";
inline constexpr std::string_view kRelink = "VK-WA-LOCAL-RELINK";
inline constexpr std::string_view kOffline = "VK-WA-LOCAL-OFFLINE";
inline constexpr std::string_view kProtocol = "VK-WA-LOCAL-PROTOCOL";
inline constexpr std::string_view kUpstream = "VK-WA-LOCAL-UPSTREAM";
inline constexpr std::string_view kStore = "VK-WA-LOCAL-STORE";
inline constexpr std::string_view kDuplicate = "VK-WA-LOCAL-DUPLICATE";

// The codes in their fixed order.
inline constexpr std::array<std::string_view, 9> kBridgeErrorCodes = {
    kNoRuntime, kQrExpired, kAuthRejected, kRelink,   kOffline,
    kProtocol,  kUpstream,  kStore,        kDuplicate};

// The longest text the connector may send as a code.
inline constexpr std::size_t kMaxBridgeErrorCodeBytes = 64;

// Errors travel through the bridge as owned code texts.
using BridgeError = std::string;

// A copy of `code` when it is exactly one of the nine codes; otherwise (absent,
// another case, a blank added, empty) "VK-WA-LOCAL-UPSTREAM". Every code the
// bridge records passes through here.
[[nodiscard]] BridgeError normalize_bridge_error_code(std::optional<std::string_view> code);

// Succeeds when `code` is at most 64 bytes and exactly one of the nine codes;
// fails with "VK-WA-LOCAL-PROTOCOL" otherwise. Checks codes the connector sends.
[[nodiscard]] Expected<void, BridgeError> is_known_bridge_error_code(std::string_view code);

}  // namespace vk::whatsapp
