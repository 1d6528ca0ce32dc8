#pragma once
// The symmetric primitives every key and envelope of the system is built from,
// over OpenSSL 3's EVP interfaces: HKDF-SHA256, AES-256-GCM and random secrets
// from the operating system's source. All functions are synchronous, touch no shared state
// and may run on any thread. Secret outputs are SecretBytes; a failing call
// leaves no partial output behind.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace vk::crypto {

enum class CryptoError : std::uint8_t {
  // A key, nonce or length outside what the primitive accepts; checked before
  // any key material is touched.
  InvalidArgument,
  // The authentication tag did not verify (wrong key, nonce, associated data,
  // or altered ciphertext). No plaintext is released.
  AuthenticationFailed,
  // The library or the random source reported a failure.
  Backend,
};

inline constexpr std::size_t kAes256KeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;

// HKDF-SHA256 (RFC 5869), extract then expand. An empty salt stands for the
// hash-length string of zeros, as the RFC prescribes. `length` is 1 to
// 255 * 32 bytes.
[[nodiscard]] Expected<SecretBytes, CryptoError> hkdf_sha256(std::span<const std::uint8_t> salt,
                                                             std::span<const std::uint8_t> ikm,
                                                             std::span<const std::uint8_t> info,
                                                             std::size_t length);

// AES-256-GCM encryption with a 12-byte nonce. The result is the ciphertext
// (as long as the plaintext) followed by the 16-byte tag. The caller must
// never reuse a nonce under the same key.
[[nodiscard]] Expected<std::vector<std::uint8_t>, CryptoError> aes256gcm_seal(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> plaintext);

// Verifies and decrypts `sealed` (ciphertext followed by the 16-byte tag). A key
// other than 32 bytes, a nonce other than 12 bytes or input shorter than the
// tag is InvalidArgument; a tag that does not verify is AuthenticationFailed.
// The plaintext is released only after the tag has verified; on failure the
// buffer it was decrypted into is wiped.
[[nodiscard]] Expected<SecretBytes, CryptoError> aes256gcm_open(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed);

// `size` random bytes from the operating system's source (platform::fill_random),
// held as a secret (for keys); Backend when the source fails.
[[nodiscard]] Expected<SecretBytes, CryptoError> random_secret(std::size_t size);

}  // namespace vk::crypto
