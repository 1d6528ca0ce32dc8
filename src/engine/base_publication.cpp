/*
 * Tells the interface where the engine answers in two ways: pushed, as a script handed to the main
 * window, and pulled, as a command's answer. Both take the base text from format_engine_base, so
 * they cannot differ in form.
 */
#include "engine/base_publication.hpp"

#include <nlohmann/json.hpp>

namespace vk::engine {

std::string format_engine_base(std::uint16_t port) {
  if (port == 0) return "in-process";
  return "https://127.0.0.1:" + std::to_string(port);
}

std::string engine_base_script(std::uint16_t port) {
  return "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = \"" +
         format_engine_base(port) + "\";";
}

bool eval_in_webview(const framework::WebviewWindow& webview, std::string script) {
  return webview.set_load_script(std::move(script));
}

void publish_engine_base(const framework::AppHandle& app, const EngineEndpoint& /*endpoint*/,
                         std::uint16_t port) {
  // Without that window the script is dropped, not kept for later.
  if (auto main = app.get_webview_window("main")) {
    (void)eval_in_webview(*main, engine_base_script(port));
  }
}

void engine_base(framework::Invocation invocation, const EngineEndpoint& endpoint) {
  // The snapshot takes the endpoint lock itself, so this must not run with it held, unlike
  // publish_engine_base.
  const std::uint16_t port = engine_endpoint_snapshot(endpoint).port;
  nlohmann::ordered_json answer;
  answer["base"] = format_engine_base(port);
  answer["port"] = port;
  std::move(invocation.responder()).resolve_json(answer);
}

framework::CommandHandler engine_base_command(const EngineEndpoint& endpoint) {
  return [&endpoint](framework::Invocation invocation) {
    engine_base(std::move(invocation), endpoint);
  };
}

}  // namespace vk::engine
