#pragma once
// Random text tokens: 32 bytes from the operating system's random source,
// written as 43 characters of unpadded URL-safe base64, so a token can stand
// in a URL, a query value, an HTTP header or a credential without escaping.
// Used for sign-in state nonces, the key store's client-data key, the engine
// token and the engine's identity-challenge nonces.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/expected.hpp"

namespace vk {

// The one interface of a random source, for code whose tests hand it one that
// fails: fills the whole span, or leaves it and gives a text that says why it
// could not. Must be callable from any thread.
using RandomSource = std::function<Expected<void, std::string>(std::span<std::uint8_t>)>;

// The operating system's random source (platform::fill_random).
[[nodiscard]] Expected<void, std::string> os_random_bytes(std::span<std::uint8_t> out);

inline constexpr std::size_t kStateNonceBytes = 32;
inline constexpr std::size_t kStateNonceLength = 43;

// A fresh token: `kStateNonceBytes` bytes from `source` through
// encode_base64url, so exactly `kStateNonceLength` characters of
// A-Z a-z 0-9 - _. When the source fails, gives "could not generate state
// nonce: " followed by the source's text, and no token. Keeps no state; any
// thread. The random bytes are wiped before returning; the token itself is
// the caller's to protect.
[[nodiscard]] Expected<std::string, std::string> generate_state_nonce(const RandomSource& source);
// The same from the operating system's random source.
[[nodiscard]] Expected<std::string, std::string> generate_state_nonce();

}  // namespace vk
