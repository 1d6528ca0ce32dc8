#include "whatsapp/bridge_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "framework/params.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/bridge_status.hpp"
#include "whatsapp/connector_start.hpp"
#include "whatsapp/connector_stop.hpp"
#include "whatsapp/profile_erase.hpp"
#include "whatsapp/renderer_forwarding.hpp"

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

namespace {

// A command's call once its first two parameters are read.
struct BridgeCall {
  std::string window_label;
  std::shared_ptr<WhatsAppBridgeState> bridge;
};

// The calling window, then the bridge state; none once the call is rejected
// with the framework's argument error.
std::optional<BridgeCall> read_bridge_call(framework::Invocation& invocation) {
  auto window = framework::calling_window(invocation);
  if (!window) {
    framework::reject_parameter_error(invocation, window.error());
    return std::nullopt;
  }
  auto bridge = whatsapp_bridge_state_arg(invocation);
  if (!bridge) {
    framework::reject_parameter_error(invocation, bridge.error());
    return std::nullopt;
  }
  return BridgeCall{std::string(window->label()), std::move(*bridge)};
}

// The main-window gate, after the command's own arguments; false once the
// call is rejected.
bool admit_main_webview(framework::Invocation& invocation, const BridgeCall& call) {
  if (auto gate = require_main_webview(call.window_label); !gate) {
    std::move(invocation.responder()).reject_message(gate.error());
    return false;
  }
  return true;
}

}  // namespace

void whatsapp_status(framework::Invocation invocation) {
  auto call = read_bridge_call(invocation);
  if (!call || !admit_main_webview(invocation, *call)) return;
  const AppBridgeHost host(invocation.app());
  auto status = read_bridge_status(*call->bridge, host);
  if (!status) return std::move(invocation.responder()).reject_message(status.error());
  std::move(invocation.responder()).resolve(write_bridge_status(*status));
}

namespace {

// The frame of the asynchronous commands once their parameters are read and
// the gate passed: the body may block on locks, writes and waits, so it runs
// as one job on the blocking pool, never on a runtime worker; a lost job
// answers "VK-WA-LOCAL-UPSTREAM".
template <class Body, class Write>
void run_bridge_body(framework::Invocation invocation, std::chrono::milliseconds bound, Body body,
                     Write write) {
  auto outcome = invocation.app().runtime().run_blocking(bound, std::move(body));
  if (!outcome) {
    return std::move(invocation.responder()).reject_message(std::string(kUpstream));
  }
  if (!*outcome) return std::move(invocation.responder()).reject_message(outcome->error());
  std::move(invocation.responder()).resolve(write(**outcome));
}

// The longest a stop can take after its messages: the exit wait, the
// graces, and a tree that must be killed.
std::chrono::milliseconds stop_body_bound(const BridgeTimings& timings) noexcept {
  return timings.write + timings.stop_wait + timings.exit_grace + timings.kill_grace +
         timings.kill_bound + std::chrono::seconds(5);
}

using StartBody = Expected<BridgeCommandResult, BridgeError> (*)(
    const std::shared_ptr<WhatsAppBridgeState>&, const std::shared_ptr<const BridgeHost>&);

void run_start_command(framework::Invocation invocation, StartBody body) {
  auto call = read_bridge_call(invocation);
  if (!call || !admit_main_webview(invocation, *call)) return;
  // The host keeps a handle to the application for the output reader, which
  // may outlive it: emitting then fails and ends the run.
  std::shared_ptr<const BridgeHost> host = std::make_shared<AppBridgeHost>(invocation.app());
  const auto bound = start_body_bound(host->timings());
  run_bridge_body(
      std::move(invocation), bound,
      [bridge = std::move(call->bridge), host = std::move(host), body] {
        return body(bridge, host);
      },
      write_bridge_command_result);
}

}  // namespace

void whatsapp_start(framework::Invocation invocation) {
  run_start_command(std::move(invocation), start_stored_session);
}

void whatsapp_begin_pairing(framework::Invocation invocation) {
  run_start_command(std::move(invocation), begin_pairing);
}

void whatsapp_send_command(framework::Invocation invocation) {
  auto call = read_bridge_call(invocation);
  if (!call) return;
  auto command = framework::required_arg<json::Value>(invocation, "command");
  if (!command) return framework::reject_parameter_error(invocation, command.error());
  if (!admit_main_webview(invocation, *call)) return;
  auto host = std::make_shared<AppBridgeHost>(invocation.app());
  const auto bound = start_body_bound(host->timings());
  run_bridge_body(
      std::move(invocation), bound,
      [bridge = std::move(call->bridge), host = std::move(host), command = std::move(*command)] {
        return forward_renderer_command(*bridge, *host, command);
      },
      write_bridge_command_result);
}

void whatsapp_shutdown(framework::Invocation invocation) {
  auto call = read_bridge_call(invocation);
  if (!call || !admit_main_webview(invocation, *call)) return;
  auto host = std::make_shared<AppBridgeHost>(invocation.app());
  const auto bound = stop_body_bound(host->timings());
  run_bridge_body(
      std::move(invocation), bound,
      [bridge = std::move(call->bridge), host = std::move(host)] {
        return shutdown_connector(*bridge, *host);
      },
      write_bridge_stop_result);
}

void whatsapp_disconnect_and_erase(framework::Invocation invocation) {
  auto call = read_bridge_call(invocation);
  if (!call || !admit_main_webview(invocation, *call)) return;
  std::shared_ptr<const BridgeHost> host = std::make_shared<AppBridgeHost>(invocation.app());
  const auto bound = start_body_bound(host->timings()) + stop_body_bound(host->timings());
  run_bridge_body(
      std::move(invocation), bound,
      [bridge = std::move(call->bridge), host = std::move(host)] {
        return disconnect_and_erase(bridge, host);
      },
      write_bridge_stop_result);
}

std::shared_ptr<WhatsAppBridgeState> try_whatsapp_bridge_state(const framework::AppHandle& app) {
  const auto* registration = app.try_state<WhatsAppBridgeRegistration>();
  if (registration == nullptr) return nullptr;
  return registration->bridge;
}

void stop_connector_at_exit(const framework::AppHandle& app) {
  auto bridge = try_whatsapp_bridge_state(app);
  if (!bridge) return;
  const AppBridgeHost host(app);
  stop_connector_at_exit(*bridge, host);
}

}  // namespace vk::whatsapp
