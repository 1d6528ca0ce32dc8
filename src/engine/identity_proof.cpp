/*
 * Computes the proof in one pass: the prefix and nonce are joined in one buffer, run through
 * OpenSSL's one-shot HMAC and encoded as text.
 */
#include "engine/identity_proof.hpp"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

#include "common/base64.hpp"
#include "common/fatal.hpp"
#include "common/secret_bytes.hpp"

namespace vk::engine {

std::string expected_identity_proof(std::string_view token, std::string_view nonce) {
  SecretBytes message;
  message.reserve(kIdentityProofPrefix.size() + nonce.size());
  message.append(kIdentityProofPrefix);
  message.append(nonce);
  std::array<std::uint8_t, 32> tag{};
  std::size_t tag_size = 0;
  const auto* mac =
      EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, token.data(), token.size(),
                message.data(), message.size(), tag.data(), tag.size(), &tag_size);
  // A null result or a tag shorter than 32 bytes stops here, so the zero-filled array is never
  // encoded as a proof.
  check_invariant(mac != nullptr && tag_size == tag.size(), "HMAC-SHA256 is unavailable");
  return encode_base64url(tag);
}

}  // namespace vk::engine
