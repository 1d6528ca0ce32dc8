#pragma once
// UTF-8: decoding one code point, checking a whole text, and encoding one
// code point. Pure; any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// Decodes the code point that starts at `pos` (< text.size()) and advances
// `pos` past it. Overlong forms, surrogates, values above U+10FFFF and
// truncated sequences yield kInvalidUtf8 and advance by one byte.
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

// True when all of `text` is well-formed UTF-8 (the empty text is).
[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept {
  for (std::size_t pos = 0; pos < text.size();) {
    if (decode_utf8(text, pos) == kInvalidUtf8) return false;
  }
  return true;
}

// The UTF-8 bytes of `code_point` (at most U+10FFFF) in `out`, and how many
// there are (1 to 4). A surrogate is encoded in the three-byte form: callers
// that must refuse one check first.
inline std::size_t encode_utf8(char32_t code_point, std::array<std::uint8_t, 4>& out) noexcept {
  const auto byte = [](char32_t value) { return static_cast<std::uint8_t>(value); };
  if (code_point < 0x80) {
    out[0] = byte(code_point);
    return 1;
  }
  if (code_point < 0x800) {
    out[0] = byte(0xC0 | (code_point >> 6));
    out[1] = byte(0x80 | (code_point & 0x3F));
    return 2;
  }
  if (code_point < 0x10000) {
    out[0] = byte(0xE0 | (code_point >> 12));
    out[1] = byte(0x80 | ((code_point >> 6) & 0x3F));
    out[2] = byte(0x80 | (code_point & 0x3F));
    return 3;
  }
  out[0] = byte(0xF0 | (code_point >> 18));
  out[1] = byte(0x80 | ((code_point >> 12) & 0x3F));
  out[2] = byte(0x80 | ((code_point >> 6) & 0x3F));
  out[3] = byte(0x80 | (code_point & 0x3F));
  return 4;
}

// Appends the UTF-8 form of `code_point`, as encode_utf8 makes it.
inline void append_utf8(std::string& out, char32_t code_point) {
  std::array<std::uint8_t, 4> bytes{};
  const std::size_t length = encode_utf8(code_point, bytes);
  out.append(reinterpret_cast<const char*>(bytes.data()), length);
}

}  // namespace vk
