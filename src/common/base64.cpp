/*
 * Converts between bytes and base64 text, six bits per character. Both decoders take the same
 * path: data_part checks the length and cuts the padding, decoded_size gives the exact buffer
 * size, and decode_into fills that buffer through a reverse table. They differ in the buffer, a
 * plain vector wiped by hand on failure or a SecretBytes. The tables are compile-time constants,
 * so calls share no mutable state.
 */
#include "common/base64.hpp"

#include <openssl/crypto.h>

#include <array>

namespace vk {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

// Inverts an alphabet: with kStandard, 'B' maps to 1 and '/' to 63. Every other byte value, '='
// included, keeps the marker, which no index from 0 to 63 can equal.
constexpr std::array<std::uint8_t, 256> reverse_of(std::string_view alphabet) {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kStandardReverse = reverse_of(kStandard);
constexpr auto kUrlSafeReverse = reverse_of(kUrlSafe);

Base64Error error(std::string message) { return Base64Error{std::move(message)}; }

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Alphabet alphabet,
                          Base64Padding padding) {
  const std::string_view symbols = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Unpadded text may
  // use up to 2 fewer.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                            std::uint32_t{bytes[i + 2]};
    out += symbols[(v >> 18) & 0x3F];
    out += symbols[(v >> 12) & 0x3F];
    out += symbols[(v >> 6) & 0x3F];
    out += symbols[v & 0x3F];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // The bits below the byte stay zero, as the decoder demands: 0x4D gives the indexes 19 and 16,
    // so "TQ==".
    const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    out += symbols[(v >> 18) & 0x3F];
    out += symbols[(v >> 12) & 0x3F];
    if (padding == Base64Padding::Padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
    out += symbols[(v >> 18) & 0x3F];
    out += symbols[(v >> 12) & 0x3F];
    out += symbols[(v >> 6) & 0x3F];
    if (padding == Base64Padding::Padded) out += '=';
  }
  return out;
}

namespace {

// The data characters of `text` (padding checked and cut off), or the error.
Expected<std::string_view, Base64Error> data_part(std::string_view text, Base64Padding padding) {
  std::size_t data_length = text.size();
  if (padding == Base64Padding::Padded) {
    if (text.size() % 4 != 0) return unexpected(error("base64 text length is not a multiple of 4"));
    // At most two '=' are cut. In "A===" the third stays in the data, passes the count below and
    // is refused by decode_into as a foreign character.
    if (data_length > 0 && text[data_length - 1] == '=') --data_length;
    if (data_length > 0 && text[data_length - 1] == '=') --data_length;
    // Exactly the padding that the remainder needs: none, or 2 or 1 characters
    // after 2 or 3 data characters.
    if (text.size() - data_length != (4 - data_length % 4) % 4) {
      return unexpected(error("base64 padding is wrong"));
    }
  } else if (data_length % 4 == 1) {
    // A single leftover character carries 6 bits, too few for a byte. An '=' in unpadded text is
    // left for decode_into to refuse.
    return unexpected(error("base64 text length is impossible"));
  }
  return text.substr(0, data_length);
}

// The number of bytes that `data` (without padding) decodes to.
std::size_t decoded_size(std::string_view data) noexcept {
  // A tail of 2 or 3 characters adds 1 or 2 bytes, so 6 characters give 3 + 1 = 4. data_part has
  // already ruled out a tail of 1.
  return data.size() / 4 * 3 + (data.size() % 4 == 0 ? 0 : data.size() % 4 - 1);
}

// Decodes `data` into `out`, which holds exactly decoded_size(data) bytes.
// On failure `out` holds a prefix of the bytes, which the caller wipes.
Expected<void, Base64Error> decode_into(std::string_view data, Base64Alphabet alphabet,
                                        std::span<std::uint8_t> out) {
  const auto& reverse = alphabet == Base64Alphabet::Standard ? kStandardReverse : kUrlSafeReverse;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t written = 0;
  for (const char c : data) {
    const std::uint8_t v = reverse[static_cast<unsigned char>(c)];
    if (v == kNotInAlphabet) return unexpected(error("base64 text holds a foreign character"));
    buffer = (buffer << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[written++] = static_cast<std::uint8_t>(buffer >> bits);
      // Drops the bits already written, so at most 4 carry over and the buffer cannot overflow,
      // however long the text.
      buffer &= (1u << bits) - 1;
    }
  }
  // Without this check several texts would decode to the same bytes: after 0x4D, "TQ" leaves 0,
  // but "TR" leaves 1 and is refused.
  if (buffer != 0) return unexpected(error("base64 text has non-zero trailing bits"));
  return {};
}

}  // namespace

Expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text,
                                                               Base64Alphabet alphabet,
                                                               Base64Padding padding) {
  const auto data = data_part(text, padding);
  if (!data) return unexpected(data.error());
  std::vector<std::uint8_t> out(decoded_size(*data));
  if (auto decoded = decode_into(*data, alphabet, out); !decoded) {
    // What was decoded before the failure goes no further than this buffer.
    if (!out.empty()) OPENSSL_cleanse(out.data(), out.size());
    return unexpected(decoded.error());
  }
  return out;
}

Expected<SecretBytes, Base64Error> base64_decode_secret(std::string_view text,
                                                        Base64Alphabet alphabet,
                                                        Base64Padding padding) {
  const auto data = data_part(text, padding);
  if (!data) return unexpected(data.error());
  SecretBytes out(decoded_size(*data));
  if (auto decoded = decode_into(*data, alphabet, out.span()); !decoded)
    return unexpected(decoded.error());
  return out;
}

std::string encode_base64url(std::span<const std::uint8_t> bytes) {
  return base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded);
}

}  // namespace vk
