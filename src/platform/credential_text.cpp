#include "platform/credential_text.hpp"

namespace vk::platform {
namespace {

// The code point starting at `text[at]`, advancing `at`; none when the
// sequence is not well-formed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&text](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = value << 6 | (byte(at + i) & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    return std::nullopt;
  at += length;
  return value;
}

void append_unit(SecretBytes& out, char32_t unit) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(unit & 0xFF),
                                 static_cast<std::uint8_t>(unit >> 8)};
  out.append(std::span<const std::uint8_t>(bytes));
}

void append_utf8(SecretBytes& out, char32_t value) {
  std::uint8_t bytes[4];
  std::size_t length = 0;
  if (value < 0x80) {
    bytes[length++] = static_cast<std::uint8_t>(value);
  } else if (value < 0x800) {
    bytes[length++] = static_cast<std::uint8_t>(0xC0 | value >> 6);
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    bytes[length++] = static_cast<std::uint8_t>(0xE0 | value >> 12);
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value >> 6 & 0x3F));
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value & 0x3F));
  } else {
    bytes[length++] = static_cast<std::uint8_t>(0xF0 | value >> 18);
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value >> 12 & 0x3F));
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value >> 6 & 0x3F));
    bytes[length++] = static_cast<std::uint8_t>(0x80 | (value & 0x3F));
  }
  out.append(std::span<const std::uint8_t>(bytes, length));
}

}  // namespace

std::optional<SecretBytes> encode_credential_text(std::string_view utf8) {
  SecretBytes out;
  // Every UTF-8 byte gives at most one UTF-16 unit (four bytes give two).
  out.reserve(utf8.size() * 2);
  for (std::size_t at = 0; at < utf8.size();) {
    auto code_point = next_code_point(utf8, at);
    if (!code_point) return std::nullopt;
    if (*code_point < 0x10000) {
      append_unit(out, *code_point);
    } else {
      const char32_t offset = *code_point - 0x10000;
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
