#include "whatsapp/bridge_commands.hpp"

#include <utility>

#include "framework/params.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_status.hpp"

namespace vk::whatsapp {

void register_whatsapp_bridge(framework::Builder& builder) {
  builder.manage(std::make_unique<WhatsAppBridgeRegistration>(
      WhatsAppBridgeRegistration{std::make_shared<WhatsAppBridgeState>()}));
}

Expected<std::shared_ptr<WhatsAppBridgeState>, std::string> whatsapp_bridge_state_arg(
    const framework::Invocation& invocation) {
  auto registration = framework::state_arg<WhatsAppBridgeRegistration>(invocation, "bridge");
  if (!registration) return unexpected(std::move(registration.error()));
  return (*registration)->bridge;
}

Expected<void, BridgeError> require_main_webview(std::string_view label) {
  if (label != std::string_view("main")) return unexpected(BridgeError(kProtocol));
  return {};
}

void whatsapp_status(framework::Invocation invocation) {
  auto window = framework::calling_window(invocation);
  if (!window) return framework::reject_parameter_error(invocation, window.error());
  auto bridge = whatsapp_bridge_state_arg(invocation);
  if (!bridge) return framework::reject_parameter_error(invocation, bridge.error());
  if (auto gate = require_main_webview(window->label()); !gate) {
    return std::move(invocation.responder()).reject_message(gate.error());
  }
  const AppBridgeHost host(invocation.app());
  auto status = read_bridge_status(**bridge, host);
  if (!status) return std::move(invocation.responder()).reject_message(status.error());
  std::move(invocation.responder()).resolve(write_bridge_status(*status));
}

}  // namespace vk::whatsapp
