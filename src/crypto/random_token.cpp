/*
 * Makes random text tokens from a byte source passed in by the caller; a failing source ends the
 * call with an error text before anything is encoded.
 */
#include "crypto/random_token.hpp"

#include "common/base64.hpp"
#include "common/secret_bytes.hpp"
#include "platform/random.hpp"

namespace vk {

Expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out) {
  if (auto filled = platform::fill_random(out); !filled) {
    return unexpected(std::string("the operating system's random source failed"));
  }
  return {};
}

Expected<std::string, std::string> generate_state_nonce(const RandomSource& source) {
  SecretBytes bytes(kStateNonceBytes);
  if (auto filled = source(bytes.span()); !filled) {
    return unexpected("could not generate state nonce: " + filled.error());
  }
  // 32 bytes are 256 bits: 42 characters carry 252, and a 43rd the last 4.
  return encode_base64url(bytes.span());
}

Expected<std::string, std::string> generate_state_nonce() {
  return generate_state_nonce(RandomSource(os_random_bytes));
}

}  // namespace vk
