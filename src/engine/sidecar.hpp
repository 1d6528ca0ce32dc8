#pragma once
// One program run's engine sidecar: its secrets, its endpoint and the
// platform seams its launcher uses. The program has one, never destroyed
// (process_engine_sidecar); each test makes its own. The lifecycle state is
// not here: it belongs to the application (EngineLifecycleState).
#include "engine/endpoint.hpp"
#include "engine/engine_secrets.hpp"
#include "engine/launch_seams.hpp"

namespace vk::engine {

class EngineSidecar {
 public:
  // `secrets` must outlive the sidecar; so must the sidecar every reader task
  // and command that uses it (the application's runtime and command table).
  EngineSidecar(EngineSecrets& secrets, EngineLaunchSeams seams)
      : secrets_(secrets), seams_(std::move(seams)) {}
  EngineSidecar(const EngineSidecar&) = delete;
  EngineSidecar& operator=(const EngineSidecar&) = delete;

  [[nodiscard]] EngineSecrets& secrets() const noexcept { return secrets_; }
  [[nodiscard]] EngineEndpoint& endpoint() noexcept { return endpoint_; }
  [[nodiscard]] const EngineEndpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const EngineLaunchSeams& seams() const noexcept { return seams_; }

 private:
  EngineSecrets& secrets_;
  EngineEndpoint endpoint_;
  const EngineLaunchSeams seams_;
};

// The program's sidecar: process_engine_secrets() and the platform's seams.
// Made on first call, never destroyed, so reader tasks and commands may use it
// until the process ends.
[[nodiscard]] EngineSidecar& process_engine_sidecar();

}  // namespace vk::engine
