#pragma once
// Strict base64 (RFC 4648): one text per byte string. The decoder refuses
// anything the encoder would not have written: characters outside the
// alphabet (white space included), padding that is missing, misplaced or not
// wanted, and non-zero bits after the last whole byte.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace vk {

enum class Base64Alphabet {
  Standard,  // A-Z a-z 0-9 + /
  UrlSafe,   // A-Z a-z 0-9 - _
};

enum class Base64Padding {
  Padded,    // the text is a multiple of 4 characters, filled up with '='
  Unpadded,  // no '=' at all
};

struct Base64Error {
  std::string message;
};

// Encodes `bytes`. Never fails; re-entrant.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes,
                                        Base64Alphabet alphabet = Base64Alphabet::Standard,
                                        Base64Padding padding = Base64Padding::Padded);

// Decodes `text`, which must be exactly what `base64_encode` writes for some
// bytes with the same alphabet and padding. Any other text fails with a
// Base64Error that names the problem but not the text. Re-entrant.
// Whatever was decoded before a failure is overwritten with zeros.
[[nodiscard]] Expected<std::vector<std::uint8_t>, Base64Error> base64_decode(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
    Base64Padding padding = Base64Padding::Padded);

// The same decoding for key material and other secrets: the bytes live in
// storage that is wiped on release, also when the decoding fails half-way.
[[nodiscard]] Expected<SecretBytes, Base64Error> base64_decode_secret(
    std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard,
    Base64Padding padding = Base64Padding::Padded);

// `bytes` in the URL-safe alphabet without padding: 4 characters per whole
// group of 3 bytes, then 2 or 3 for a last group of 1 or 2; "" for no bytes.
// The form of random tokens and of the engine's identity proofs. Never fails.
[[nodiscard]] std::string encode_base64url(std::span<const std::uint8_t> bytes);

}  // namespace vk
