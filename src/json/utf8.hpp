#pragma once
// UTF-8 decoding shared by the key order and the text rules. Internal to vk_json.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vk::json::detail {

inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// Decodes the code point that starts at `pos` and advances `pos` past it.
// Overlong forms, surrogates, values above U+10FFFF and truncated sequences
// yield kInvalidUtf8 and advance by one byte.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t extra = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((lead & 0xE0) == 0xC0) {
    extra = 1, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kInvalidUtf8;
  }
  if (pos + extra >= text.size()) {
    ++pos;
    return kInvalidUtf8;
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    const std::uint8_t b = byte(pos + i);
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return kInvalidUtf8;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return kInvalidUtf8;
  }
  pos += extra + 1;
  return cp;
}

// Decodes the code point that ends just before `end` (end > 0); kInvalidUtf8
// when those bytes are not one well-formed sequence.
inline char32_t decode_last_utf8(std::string_view text, std::size_t end) noexcept {
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t pos = start;
  const char32_t cp = decode_utf8(text, pos);
  return pos == end ? cp : kInvalidUtf8;
}

}  // namespace vk::json::detail
