#pragma once
// One program run's engine sidecar: its secrets, its endpoint, the platform
// seams its launcher uses, its cached client and the random source of its
// identity nonces. The program has one, never destroyed
// (process_engine_sidecar); each test makes its own. The lifecycle state is
// not here: it belongs to the application (EngineLifecycleState).
#include "crypto/random_token.hpp"
#include "engine/endpoint.hpp"
#include "engine/engine_client.hpp"
#include "engine/engine_secrets.hpp"
#include "engine/launch_seams.hpp"

namespace vk::engine {

class EngineSidecar {
 public:
  // `secrets` must outlive the sidecar; so must the sidecar every reader task
  // and command that uses it (the application's runtime and command table).
  // `nonce_source` makes the identity nonces of health checks (a test may
  // make it fail); the operating system's by default.
  EngineSidecar(EngineSecrets& secrets, EngineLaunchSeams seams,
                RandomSource nonce_source = RandomSource(os_random_bytes))
      : secrets_(secrets), seams_(std::move(seams)), nonce_source_(std::move(nonce_source)) {}
  EngineSidecar(const EngineSidecar&) = delete;
  EngineSidecar& operator=(const EngineSidecar&) = delete;

  [[nodiscard]] EngineSecrets& secrets() const noexcept { return secrets_; }
  [[nodiscard]] EngineEndpoint& endpoint() noexcept { return endpoint_; }
  [[nodiscard]] const EngineEndpoint& endpoint() const noexcept { return endpoint_; }
  [[nodiscard]] const EngineLaunchSeams& seams() const noexcept { return seams_; }
  [[nodiscard]] EngineClientCache& client_cache() noexcept { return client_cache_; }
  [[nodiscard]] const RandomSource& nonce_source() const noexcept { return nonce_source_; }

 private:
  EngineSecrets& secrets_;
  EngineEndpoint endpoint_;
  const EngineLaunchSeams seams_;
  EngineClientCache client_cache_;
  const RandomSource nonce_source_;
};

// The program's sidecar: process_engine_secrets() and the platform's seams.
// Made on first call, never destroyed, so reader tasks and commands may use it
// until the process ends.
[[nodiscard]] EngineSidecar& process_engine_sidecar();

}  // namespace vk::engine
