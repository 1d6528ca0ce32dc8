#pragma once
// The fake engine (tests/peers/fake-engine) installed in a temporary folder
// the way the shell's sidecar is, and started the way the launcher starts
// the real engine. Engine tests need Node.js and fail, not skip, without it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "engine/tls_identity.hpp"
#include "json/reader.hpp"
#include "platform/child_process.hpp"
#include "support/temp_dir.hpp"

namespace vk::testing {

// Set by the build: the node found when it was configured.
inline const std::filesystem::path kNode = VK_NODE_EXECUTABLE;
inline const std::filesystem::path kFakeEngineScript =
    std::filesystem::path(VK_SOURCE_DIR) / "tests/peers/fake-engine/engine.cjs";

// <root>/vk-engine, a wrapper that execs node (so that a kill reaches node
// itself), and <root>/engine-runtime/engine.cjs, a copy of the fake.
class FakeEngineInstall {
 public:
  FakeEngineInstall() {
    std::filesystem::create_directory(engine_folder());
    std::filesystem::copy_file(kFakeEngineScript, script());
    write_file(wrapper(), "#!/bin/sh\nexec '" + kNode.string() + "' \"$@\"\n");
    std::filesystem::permissions(wrapper(), std::filesystem::perms(0755));
  }

  [[nodiscard]] const std::filesystem::path& root() const { return temp_.path(); }
  [[nodiscard]] std::filesystem::path wrapper() const { return root() / "vk-engine"; }
  [[nodiscard]] std::filesystem::path engine_folder() const { return root() / "engine-runtime"; }
  [[nodiscard]] std::filesystem::path script() const { return engine_folder() / "engine.cjs"; }

  // fake-engine.json: the modes of the fake (see its README).
  void write_control(std::string_view json) const {
    write_file(engine_folder() / "fake-engine.json", std::string(json));
  }

  // The command as the launcher prepares it; `token` empty leaves the
  // token out.
  [[nodiscard]] platform::ChildCommand command(std::string_view token,
                                               const engine::EngineTlsIdentity& identity) const {
    auto command = platform::SidecarFolder(root()).command("vk-engine").value();
    command.arg(script().string());
    command.env("VK_EPHE_PATH", (root() / "engine-ephe").string());
    command.env("VK_ENGINE_PORT", "0");
    if (!token.empty()) command.env("VK_ENGINE_TOKEN", token);
    command.env("VK_ENGINE_TLS_CERT", identity.certificate_pem);
    command.env("VK_ENGINE_TLS_KEY", identity.private_key_pem.view());
    command.env("VK_ENGINE_DEV", "0");
    command.env("NODE_OPTIONS", "--max-old-space-size=4096");
    command.current_dir(engine_folder());
    return command;
  }

  // What the fake recorded at start and per request (see its README).
  [[nodiscard]] json::Value start_record(pid_t pid) const {
    return json::read_json(
               read_file(engine_folder() / ("fake-engine." + std::to_string(pid) + ".start.json")))
        .value();
  }
  [[nodiscard]] std::vector<json::Value> request_log(pid_t pid) const {
    std::ifstream in(engine_folder() / ("fake-engine." + std::to_string(pid) + ".log"));
    std::vector<json::Value> entries;
    for (std::string line; std::getline(in, line);)
      entries.push_back(json::read_json(line).value());
    return entries;
  }

 private:
  TempDir temp_;
};

// A started fake that has announced its port. Killed, and its report
// awaited, when it goes away.
struct RunningFakeEngine {
  platform::StartedChild child;
  std::uint16_t port = 0;

  RunningFakeEngine(platform::StartedChild started, std::uint16_t announced)
      : child(std::move(started)), port(announced) {}
  RunningFakeEngine(RunningFakeEngine&&) noexcept = default;
  ~RunningFakeEngine() {
    if (!child.events) return;
    (void)child.handle.kill();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      auto next = child.events->next_until(deadline);
      if (!next || !next->has_value()) return;
    }
  }
};

// Starts the command and waits for the readiness line; the error says what
// came instead.
inline Expected<RunningFakeEngine, std::string> start_fake_engine(
    const platform::ChildCommand& command) {
  auto started = command.start();
  if (!started) return unexpected("start failed: " + started.error().message());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string seen;
  for (;;) {
    auto next = started->events->next_until(deadline);
    if (!next) return unexpected("no readiness line in time; seen: " + seen);
    if (!next->has_value()) return unexpected("stream ended; seen: " + seen);
    if (const auto* err = std::get_if<platform::StderrLine>(&**next)) seen += err->bytes + "\n";
    if (std::holds_alternative<platform::ChildTerminated>(**next)) {
      return unexpected("the fake ended; seen: " + seen);
    }
    const auto* line = std::get_if<platform::StdoutLine>(&**next);
    constexpr std::string_view kPrefix = "VK_ENGINE_READY ";
    if (line == nullptr || line->bytes.rfind(kPrefix, 0) != 0) continue;
    const auto ready = json::read_json(std::string_view(line->bytes).substr(kPrefix.size()));
    if (!ready || !ready->is_object() || !ready->contains("port")) {
      return unexpected("bad readiness line: " + line->bytes);
    }
    return RunningFakeEngine(std::move(*started), (*ready)["port"].get<std::uint16_t>());
  }
}

}  // namespace vk::testing
