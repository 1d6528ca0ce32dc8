#include "whatsapp/bridge_commands.hpp"

#include <utility>

#include "framework/params.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_status.hpp"
#include "whatsapp/connector_start.hpp"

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

namespace {

using StartBody = Expected<BridgeCommandResult, BridgeError> (*)(
    const std::shared_ptr<WhatsAppBridgeState>&, const std::shared_ptr<const BridgeHost>&);

// The frame of the commands that start the connector. The body may wait for
// a whole start, so it runs on the blocking pool, never on a runtime worker.
void run_start_command(framework::Invocation invocation, StartBody body) {
  auto window = framework::calling_window(invocation);
  if (!window) return framework::reject_parameter_error(invocation, window.error());
  auto bridge = whatsapp_bridge_state_arg(invocation);
  if (!bridge) return framework::reject_parameter_error(invocation, bridge.error());
  if (auto gate = require_main_webview(window->label()); !gate) {
    return std::move(invocation.responder()).reject_message(gate.error());
  }
  // The host keeps a handle to the application for the output reader, which
  // may outlive it: emitting then fails and ends the run.
  std::shared_ptr<const BridgeHost> host = std::make_shared<AppBridgeHost>(invocation.app());
  const auto bound = start_body_bound(host->timings());
  auto outcome = invocation.app().runtime().run_blocking(
      bound,
      [bridge = std::move(*bridge), host = std::move(host), body] { return body(bridge, host); });
  if (!outcome) {
    return std::move(invocation.responder()).reject_message(std::string(kUpstream));
  }
  if (!*outcome) return std::move(invocation.responder()).reject_message(outcome->error());
  std::move(invocation.responder()).resolve(write_bridge_command_result(**outcome));
}

}  // namespace

void whatsapp_start(framework::Invocation invocation) {
  run_start_command(std::move(invocation), start_stored_session);
}

void whatsapp_begin_pairing(framework::Invocation invocation) {
  run_start_command(std::move(invocation), begin_pairing);
}

}  // namespace vk::whatsapp
