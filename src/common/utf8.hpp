#pragma once
// UTF-8: decoding one code point (or one maximal ill-formed subpart, for
// lossy decoding), checking a whole text, and encoding one code point. Pure;
// any thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

inline constexpr char32_t kInvalidUtf8 = 0xFFFFFFFF;

// One step of decoding at `pos` (< text.size()): the code point there and its
// length in bytes; or, where the bytes are ill-formed, kInvalidUtf8 and the
// length of the maximal ill-formed subpart there (the longest start of a
// well-formed sequence, at least one byte). Well-formed means as Unicode's
// table of well-formed byte sequences says: no overlong form, surrogate,
// value above U+10FFFF or truncated sequence.
struct Utf8Step {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] inline Utf8Step decode_utf8_step(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(pos);
  if (lead < 0x80) return {lead, 1};
  std::size_t extra = 0;
  char32_t cp = 0;
  // The range the byte after the lead must fall in; later ones are 80..BF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    extra = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    extra = 2, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // else overlong
    if (lead == 0xED) high = 0x9F;  // else a surrogate
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    extra = 3, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // else overlong
    if (lead == 0xF4) high = 0x8F;  // else above U+10FFFF
  } else {
    return {kInvalidUtf8, 1};
  }
  for (std::size_t i = 1; i <= extra; ++i) {
    if (pos + i >= text.size()) return {kInvalidUtf8, i};
    const std::uint8_t b = byte(pos + i);
    if (b < low || b > high) return {kInvalidUtf8, i};
    low = 0x80;
    high = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, extra + 1};
}

// Decodes the code point that starts at `pos` (< text.size()) and advances
// `pos` past it. Overlong forms, surrogates, values above U+10FFFF and
// truncated sequences yield kInvalidUtf8 and advance by one byte.
inline char32_t decode_utf8(std::string_view text, std::size_t& pos) noexcept {
  const Utf8Step step = decode_utf8_step(text, pos);
  pos += step.code_point == kInvalidUtf8 ? 1 : step.length;
  return step.code_point;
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
