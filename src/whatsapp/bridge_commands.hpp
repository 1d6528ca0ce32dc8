#pragma once
// The WhatsApp commands as the application's router calls them, and the
// bridge's registration as an application-wide state.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/app.hpp"
#include "framework/invocation.hpp"
#include "whatsapp/bridge_error.hpp"
#include "whatsapp/bridge_state.hpp"

namespace vk::whatsapp {

// The application-wide registration of the bridge: the application's own
// reference, from which every command takes one of its own.
struct WhatsAppBridgeRegistration {
  const std::shared_ptr<WhatsAppBridgeState> bridge;
};

// Registers a new bridge, in its initial condition, before the application
// is built. Once per application (a second registration is fatal).
void register_whatsapp_bridge(framework::Builder& builder);

// A shared reference to the registered bridge; the framework's
// state-not-registered text when none is registered.
[[nodiscard]] Expected<std::shared_ptr<WhatsAppBridgeState>, std::string> whatsapp_bridge_state_arg(
    const framework::Invocation& invocation);

// The gate of every WhatsApp command: only the window labelled exactly
// "main" (four bytes) passes; any other gets "VK-WA-LOCAL-PROTOCOL".
[[nodiscard]] Expected<void, BridgeError> require_main_webview(std::string_view label);

// Command `whatsapp_status` (synchronous, main thread): reads the calling
// window and the bridge, then applies the gate, then answers the bridge's
// status object or rejects with a bridge code as a JSON string.
void whatsapp_status(framework::Invocation invocation);

// Commands `whatsapp_start` and `whatsapp_begin_pairing` (asynchronous, on a
// runtime task): read the calling window and the bridge, then apply the
// gate, then run the body (`start_stored_session`, `begin_pairing`) as one
// job on the runtime's blocking pool and wait for it; answer
// {"accepted":true,"bridgeGeneration":…,"requestId":…} or reject with the
// body's code, or with "VK-WA-LOCAL-UPSTREAM" when the job is lost.
void whatsapp_start(framework::Invocation invocation);
void whatsapp_begin_pairing(framework::Invocation invocation);

}  // namespace vk::whatsapp
