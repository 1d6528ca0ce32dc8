#pragma once
// Where the engine answers, as the interface learns it: the engine base text,
// the script that sets it in the main window (and deletes any token global
// there), and the `engine_base` command. None of them carries the token.
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/endpoint.hpp"
#include "framework/app_handle.hpp"
#include "framework/command_table.hpp"
#include "framework/invocation.hpp"

namespace vk::engine {

// The fixed script the setup hook evaluates in the main window before the
// first launch (single quotes, unlike engine_base_script's).
inline constexpr std::string_view kInitialEngineBaseScript =
    "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = 'in-process';";
static_assert(kInitialEngineBaseScript.size() == 76);

// "https://127.0.0.1:" and the port in decimal; "in-process" for port 0.
[[nodiscard]] std::string format_engine_base(std::uint16_t port);

// "delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = " then the
// base text in double quotes (it never needs escaping) and ";".
[[nodiscard]] std::string engine_base_script(std::uint16_t port);

// Hands the script to the webview's evaluation, and keeps it as the script the
// webview's pages get at each load (so a reload keeps the base), and gives
// whether the framework took it; no value of the script comes back. Only queues work for
// the main thread, so it is safe under any lock. Every caller ignores the
// outcome.
bool eval_in_webview(const framework::WebviewWindow& webview, std::string script);

// Hands the base script for `port` to the webview "main" when it exists;
// does nothing otherwise. Called with the endpoint lock held, so the window
// receives the scripts in the order of the endpoint's changes.
void publish_engine_base(const framework::AppHandle& app, const EngineEndpoint& endpoint,
                         std::uint16_t port) VK_REQUIRES(endpoint.mutex());

// Command `engine_base`: synchronous, no arguments, every caller (a window or
// not). Answers {"base", "port"} from one snapshot of the endpoint, so the two
// agree; never fails.
void engine_base(framework::Invocation invocation, const EngineEndpoint& endpoint);

// `engine_base` bound to an endpoint, for the command table. The endpoint
// must outlive the table.
[[nodiscard]] framework::CommandHandler engine_base_command(const EngineEndpoint& endpoint);

}  // namespace vk::engine
