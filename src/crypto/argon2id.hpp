#pragma once
// Argon2id (RFC 9106, version 0x13) through the reference implementation,
// libargon2. Memory-hard and slow by design: run it on the blocking pool.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "crypto/crypto.hpp"

namespace vk::crypto {

struct Argon2idParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t passes = 0;
  std::uint32_t lanes = 0;
  std::size_t output_size = 0;
};

// Derives `params.output_size` bytes from a password and a salt, with no
// secret value and no Argon2 associated data. Inputs longer than 2^32 - 1
// bytes and parameters libargon2 refuses (salt under 8 bytes, memory under
// 8 KiB per lane, no passes, ...) give InvalidArgument; a failing
// computation (out of memory) gives Backend. The output is wiped on failure,
// as is libargon2's working memory on every path.
[[nodiscard]] Expected<SecretBytes, CryptoError> argon2id_derive(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    const Argon2idParams& params);

// The derivation as an injectable value, so that callers can be handed a
// counting or failing stand-in. `argon2id_derive` is the real one.
using Argon2idFunction = std::function<Expected<SecretBytes, CryptoError>(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    const Argon2idParams& params)>;

namespace detail {
// The full Argon2id input, secret value and associated data included. Only
// the published test vectors use the last two; `argon2id_derive` passes them
// empty, so it runs exactly this path.
[[nodiscard]] Expected<SecretBytes, CryptoError> argon2id_derive_full(
    std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated_data,
    const Argon2idParams& params);
}  // namespace detail

}  // namespace vk::crypto
