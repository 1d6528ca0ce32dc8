#pragma once
// The body of `whatsapp_status`: a snapshot of the bridge for the page.
#include "common/expected.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_host.hpp"
#include "whatsapp/bridge_results.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// Looks for a stored session first, with no bridge lock held (its failure,
// "VK-WA-LOCAL-STORE", is the answer and nothing changes). Then, holding
// writer and state (so it waits for a write or an event in hand to finish),
// drops a stale QR: any QR unless the connector is pairing, and a pairing QR
// whose expiry is at or before the host's clock; the clean-up advances
// `qr_version` and wakes all waiters even when there was no QR. Gives the
// snapshot. Changes nothing else. Must be called with no bridge lock held.
[[nodiscard]] Expected<BridgeStatus, BridgeError> read_bridge_status(WhatsAppBridgeState& bridge,
                                                                     const BridgeHost& host)
    VK_EXCLUDES(bridge.writer, bridge.state);

}  // namespace vk::whatsapp
