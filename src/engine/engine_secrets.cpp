/*
 * Makes the engine token and the TLS identity lazily, each behind its own once flag, and serves
 * both through one process-wide instance. The free functions fetch that instance and then ask it
 * for the secret, so the first caller pays for the generation. A failed generation is fatal inside
 * the once block, so no caller gets an unfilled member.
 */
#include "engine/engine_secrets.hpp"

#include <openssl/crypto.h>

#include "common/fatal.hpp"

namespace vk::engine {

EngineSecrets::EngineSecrets()
    : EngineSecrets(RandomSource(os_random_bytes),
                    TlsIdentityGenerator(generate_engine_tls_identity)) {}

EngineSecrets::EngineSecrets(RandomSource random, TlsIdentityGenerator generate_identity)
    : random_(std::move(random)), generate_identity_(std::move(generate_identity)) {}

std::string_view EngineSecrets::token() {
  std::call_once(token_once_, [this] {
    auto token = generate_state_nonce(random_);
    if (!token) fatal(std::string(kTokenEntropyFatal) + ": " + token.error());
    token_ = SecretBytes::from_text(*token);
    // Wipes the plain string only after token_ has been filled from it; in the other order token_
    // would take zeros.
    OPENSSL_cleanse(token->data(), token->size());
  });
  return token_.view();
}

const EngineTlsIdentity& EngineSecrets::tls_identity() {
  std::call_once(identity_once_, [this] {
    auto identity = generate_identity_();
    if (!identity) fatal(std::string(kTlsIdentityFatal) + ": " + identity.error());
    identity_ = std::move(*identity);
  });
  return identity_;
}

EngineSecrets& process_engine_secrets() {
  // Never destroyed: engine threads may still read it while the process ends.
  static auto* const secrets = new EngineSecrets();
  return *secrets;
}

std::string_view engine_token() { return process_engine_secrets().token(); }

const EngineTlsIdentity& engine_tls_identity() { return process_engine_secrets().tls_identity(); }

}  // namespace vk::engine
