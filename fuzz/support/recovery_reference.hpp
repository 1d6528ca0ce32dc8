#pragma once
// The recovery envelope the recovery entry opens, and the cheap stand-in for
// the passphrase key derivation it is sealed under: SHA-256 over the
// passphrase's length, the passphrase and the salt, so the key still depends
// on both (Argon2id's cost would leave the fuzzer a few inputs a second).
// Shared by the entry and the seed writer, so the seeds hold this envelope.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/base64.hpp"
#include "common/secret_bytes.hpp"
#include "common/sha256.hpp"
#include "crypto/argon2id.hpp"
#include "crypto/crypto.hpp"
#include "spatial/recovery.hpp"
#include "spatial/recovery_params.hpp"

namespace vk::fuzz {

inline constexpr std::string_view kRecoveryPassphrase = "correct horse battery staple";

inline Expected<SecretBytes, crypto::CryptoError> stand_in_derive(
    std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
    const crypto::Argon2idParams& params) {
  if (params.output_size != 32) return unexpected(crypto::CryptoError::InvalidArgument);
  std::vector<std::uint8_t> input;
  const auto length = static_cast<std::uint32_t>(passphrase.size());
  for (int shift = 0; shift < 32; shift += 8) {
    input.push_back(static_cast<std::uint8_t>(length >> shift));
  }
  input.insert(input.end(), passphrase.begin(), passphrase.end());
  input.insert(input.end(), salt.begin(), salt.end());
  const auto digest = sha256_digest(std::span<const std::uint8_t>(input));
  return SecretBytes(std::span<const std::uint8_t>(digest));
}

struct RecoveryReference {
  std::array<std::uint8_t, 32> root{};
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;  // tag included
  std::vector<std::uint8_t> passphrase;
};

// Fixed bytes throughout, so the same envelope comes out in every process.
// Empty ciphertext when sealing fails.
inline RecoveryReference make_recovery_reference() {
  RecoveryReference r;
  for (std::size_t i = 0; i < r.root.size(); ++i) r.root[i] = static_cast<std::uint8_t>(i * 7 + 3);
  for (std::size_t i = 0; i < spatial::kRecoverySaltSize; ++i) {
    r.salt.push_back(static_cast<std::uint8_t>(0xa0 + i));
  }
  for (std::size_t i = 0; i < spatial::kRecoveryNonceSize; ++i) {
    r.nonce.push_back(static_cast<std::uint8_t>(0x50 + i));
  }
  r.passphrase.assign(kRecoveryPassphrase.begin(), kRecoveryPassphrase.end());
  const auto key = stand_in_derive(r.passphrase, r.salt, spatial::kRecoveryArgon2id);
  const auto aad = spatial::recovery_envelope_aad();
  if (!key || !aad) return r;
  std::vector<std::uint8_t> plaintext(spatial::kRecoveryMagic.begin(),
                                      spatial::kRecoveryMagic.end());
  plaintext.insert(plaintext.end(), r.root.begin(), r.root.end());
  if (auto sealed = crypto::aes256gcm_seal(key->span(), r.nonce, *aad, plaintext)) {
    r.ciphertext = std::move(*sealed);
  }
  return r;
}

// The envelope of the given parts, in the format the export writes.
inline spatial::RecoveryEnvelope recovery_envelope_of(std::span<const std::uint8_t> salt,
                                                      std::span<const std::uint8_t> nonce,
                                                      std::span<const std::uint8_t> ciphertext) {
  spatial::RecoveryEnvelope envelope;
  envelope.version = spatial::kRecoveryVersion;
  envelope.kdf = spatial::current_recovery_kdf();
  envelope.salt = base64_encode(salt);
  envelope.nonce = base64_encode(nonce);
  envelope.ciphertext = base64_encode(ciphertext);
  return envelope;
}

}  // namespace vk::fuzz
