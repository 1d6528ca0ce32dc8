#include "common/sha256.hpp"

#include <array>

#include <openssl/evp.h>

#include "common/fatal.hpp"
#include "common/hex.hpp"

namespace vk {

std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  // A one-shot digest fails only when the library itself is broken.
  check_invariant(
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) == 1 &&
          length == digest.size(),
      "SHA-256 digest failed");
  return digest;
}

std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes) {
  return sha256_digest(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  return to_lower_hex(sha256_digest(bytes));
}

std::string sha256_hex(std::string_view bytes) {
  return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace vk
