/*
 * Matches texts against the fixed table of nine codes: one entry point replaces whatever is not
 * listed with the upstream code, the other refuses it with the protocol code.
 */
#include "whatsapp/bridge_error.hpp"

#include <algorithm>

namespace vk::whatsapp {
namespace {

bool is_code(std::string_view text) {
  return std::find(kBridgeErrorCodes.begin(), kBridgeErrorCodes.end(), text) !=
         kBridgeErrorCodes.end();
}

}  // namespace

BridgeError normalize_bridge_error_code(std::optional<std::string_view> code) {
  if (code && is_code(*code)) return BridgeError(*code);
  return BridgeError(kUpstream);
}

Expected<void, BridgeError> is_known_bridge_error_code(std::string_view code) {
  // The length is tested first, so an overlong text is refused without a search.
  if (code.size() <= kMaxBridgeErrorCodeBytes && is_code(code)) return {};
  return tl::unexpected(BridgeError(kProtocol));
}

}  // namespace vk::whatsapp
