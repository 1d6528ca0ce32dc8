#pragma once
// The engine-base scripts a headless run shows for its main window before any
// engine has announced a port, as vk-invoke writes them (one line each,
// without the line feed): the setup hook's own, then the first launch's.
#include <cstdint>
#include <string>

namespace vk::testing {

inline const std::string kSetupEngineScriptLine =
    R"({"eval":"delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = 'in-process';",)"
    R"("window":"main"})";
inline const std::string kLaunchEngineScriptLine =
    R"({"eval":"delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = \"in-process\";",)"
    R"("window":"main"})";

// The script line that publishes an announced port.
inline std::string engine_port_script_line(std::uint16_t port) {
  return R"({"eval":"delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = )"
         R"(\"https://127.0.0.1:)" +
         std::to_string(port) + R"(\";","window":"main"})";
}

}  // namespace vk::testing
