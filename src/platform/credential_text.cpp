/*
 * Converts secret texts between UTF-8 and UTF-16LE one code point at a time, appending straight to
 * a SecretBytes reserved for the worst case. Both directions stop at the first malformed sequence
 * and return none, so a caller never gets a partial text.
 */
#include "platform/credential_text.hpp"

#include <array>

#include "common/utf8.hpp"

namespace vk::platform {
namespace {

// Writes the low byte first whatever the host's byte order: 0x20AC becomes AC 20. `unit` must fit
// in 16 bits, as higher bits are lost.
void append_unit(SecretBytes& out, char32_t unit) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(unit & 0xFF),
                                 static_cast<std::uint8_t>(unit >> 8)};
  out.append(std::span<const std::uint8_t>(bytes));
}

void append_utf8(SecretBytes& out, char32_t value) {
  std::array<std::uint8_t, 4> bytes{};
  const std::size_t length = encode_utf8(value, bytes);
  out.append(std::span<const std::uint8_t>(bytes.data(), length));
}

}  // namespace

std::optional<SecretBytes> encode_credential_text(std::string_view utf8) {
  SecretBytes out;
  // Every UTF-8 byte gives at most one UTF-16 unit (four bytes give two).
  out.reserve(utf8.size() * 2);
  // The loop has no step of its own because decode_utf8 moves `at` past what it read.
  for (std::size_t at = 0; at < utf8.size();) {
    const char32_t code_point = decode_utf8(utf8, at);
    if (code_point == kInvalidUtf8) return std::nullopt;
    if (code_point < 0x10000) {
      append_unit(out, code_point);
    } else {
      // U+1F600 leaves the offset 0xF600, whose top ten bits give 0xD83D and low ten 0xDE00.
      const char32_t offset = code_point - 0x10000;
      append_unit(out, 0xD800 | offset >> 10);
      append_unit(out, 0xDC00 | (offset & 0x3FF));
    }
  }
  return out;
}

std::optional<SecretBytes> decode_credential_text(std::span<const std::uint8_t> utf16le) {
  if (utf16le.size() % 2 != 0) return std::nullopt;
  SecretBytes out;
  // One unit gives at most three UTF-8 bytes (a pair of units gives four).
  out.reserve(utf16le.size() / 2 * 3);
  const auto unit = [&utf16le](std::size_t i) {
    return static_cast<char32_t>(utf16le[2 * i] | utf16le[2 * i + 1] << 8);
  };
  const std::size_t units = utf16le.size() / 2;
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t first = unit(i);
    if (first >= 0xDC00 && first <= 0xDFFF) return std::nullopt;
    if (first >= 0xD800 && first <= 0xDBFF) {
      // A high surrogate in last place has no partner, and reading one would run past the span.
      if (i + 1 == units) return std::nullopt;
      const char32_t second = unit(++i);
      if (second < 0xDC00 || second > 0xDFFF) return std::nullopt;
      append_utf8(out, 0x10000 + ((first - 0xD800) << 10 | (second - 0xDC00)));
    } else {
      append_utf8(out, first);
    }
  }
  return out;
}

}  // namespace vk::platform
