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

// Command `whatsapp_send_command` (asynchronous): reads the calling window,
// the bridge and `command` (any JSON value, required), then applies the gate,
// then forwards the command (`forward_renderer_command`) on the blocking
// pool; answers as `whatsapp_start`.
void whatsapp_send_command(framework::Invocation invocation);

// Commands `whatsapp_shutdown` and `whatsapp_disconnect_and_erase`
// (asynchronous): read the calling window and the bridge, apply the gate,
// run the body (`shutdown_connector`, `disconnect_and_erase`) on the
// blocking pool; answer {"bridgeGeneration":…,"graceful":…,"erased":…} or
// reject with the body's code, or "VK-WA-LOCAL-UPSTREAM" when the job is
// lost.
void whatsapp_shutdown(framework::Invocation invocation);
void whatsapp_disconnect_and_erase(framework::Invocation invocation);

// The registered bridge, or none.
[[nodiscard]] std::shared_ptr<WhatsAppBridgeState> try_whatsapp_bridge_state(
    const framework::AppHandle& app);

// The connector's stop at the program's exit (connector_stop.hpp) on the
// registered bridge; nothing when none is registered. Main thread.
void stop_connector_at_exit(const framework::AppHandle& app);

}  // namespace vk::whatsapp
