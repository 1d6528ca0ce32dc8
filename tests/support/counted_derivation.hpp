#pragma once
// A stand-in for Argon2id in the recovery tests, and a count of its runs.
#include <atomic>
#include <cstdint>
#include <span>

#include "crypto/argon2id.hpp"
#include "crypto/crypto.hpp"
#include "support/hex_bytes.hpp"

namespace vk::testing {

// Cheap and deterministic, and still a key of passphrase and salt, so an
// envelope opens only under the passphrase that sealed it.
inline Expected<SecretBytes, crypto::CryptoError> quick_derive(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    const crypto::Argon2idParams& params) {
  return crypto::hkdf_sha256(salt, password, text_bytes("test derivation"), params.output_size);
}

// The derivation for the recovery commands: `counted_` runs `inner_` (by
// default quick_derive; a test may swap it, to stall it say) and counts the
// runs. A base of the test's fixture, so that it outlives the app's tasks.
struct CountedDerivation {
  std::atomic<int> derivations_{0};
  crypto::Argon2idFunction inner_ = quick_derive;
  crypto::Argon2idFunction counted_ = [this](std::span<const std::uint8_t> password,
                                             std::span<const std::uint8_t> salt,
                                             const crypto::Argon2idParams& params) {
    ++derivations_;
    return inner_(password, salt, params);
  };
};

}  // namespace vk::testing
