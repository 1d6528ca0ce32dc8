#pragma once
// The two secrets every talk with the engine shares, made once per program
// run and only in memory: the bearer token and the TLS identity. The launcher
// hands both to every engine it starts; the client trusts only the
// certificate and keys its identity proof with the token. They are never
// logged, written to a file or shown to the interface.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "crypto/random_token.hpp"
#include "engine/tls_identity.hpp"

namespace vk::engine {

// Texts of the two fatal faults; the cause follows after ": ".
inline constexpr std::string_view kTokenEntropyFatal = "OS entropy unavailable for engine token";
inline constexpr std::string_view kTlsIdentityFatal = "engine TLS identity generation failed";

using TlsIdentityGenerator = std::function<Expected<EngineTlsIdentity, std::string>()>;

// One program run's engine secrets. Each is made on first use; callers that
// arrive while it is being made wait for it; it never changes afterwards and
// reads take no lock. The program uses the one instance of
// process_engine_secrets(); a test makes its own, and a second instance
// stands for another run of the program.
class EngineSecrets {
 public:
  EngineSecrets();  // the operating system's random source and the real generator
  EngineSecrets(RandomSource random, TlsIdentityGenerator generate_identity);
  EngineSecrets(const EngineSecrets&) = delete;
  EngineSecrets& operator=(const EngineSecrets&) = delete;

  // The token: 43 characters of unpadded URL-safe base64 over 32 random
  // bytes. A failing random source ends the process with
  // "OS entropy unavailable for engine token: could not generate state
  // nonce: ..."; there is no short or empty token. Any thread.
  [[nodiscard]] std::string_view token();

  // The TLS identity. A failure ends the process with "engine TLS identity
  // generation failed: Engine TLS identity could not be generated". Any
  // thread.
  [[nodiscard]] const EngineTlsIdentity& tls_identity();

 private:
  RandomSource random_;
  TlsIdentityGenerator generate_identity_;
  std::once_flag token_once_;
  std::once_flag identity_once_;
  SecretBytes token_;
  EngineTlsIdentity identity_;
};

// The program's one instance: made on first call, never destroyed, so any
// thread may use it until the process ends.
[[nodiscard]] EngineSecrets& process_engine_secrets();

// The program's token and identity (process_engine_secrets()).
[[nodiscard]] std::string_view engine_token();
[[nodiscard]] const EngineTlsIdentity& engine_tls_identity();

}  // namespace vk::engine
