#pragma once
// Finding the bytes a JSON string must escape, eight bytes at a time: the
// writers and the compact check spend most of their time on long strings
// that need no escape at all. Internal to vk_json.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vk::json::detail {

inline constexpr std::uint64_t kByteOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kByteHighs = 0x8080808080808080ULL;

// Non-zero when some byte of `word` is zero (never a false "none").
constexpr std::uint64_t has_zero_byte(std::uint64_t word) noexcept {
  return (word - kByteOnes) & ~word & kByteHighs;
}
// Non-zero when some byte of `word` is below `limit` (limit at most 128).
constexpr std::uint64_t has_byte_below(std::uint64_t word, std::uint64_t limit) noexcept {
  return (word - kByteOnes * limit) & ~word & kByteHighs;
}

constexpr bool needs_string_escape(char c) noexcept {
  return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
}

// The first quotation mark, reverse solidus or control character of `text`
// at or after `from`; text.size() when there is none.
inline std::size_t next_string_special(std::string_view text, std::size_t from) noexcept {
  const char* data = text.data();
  const std::size_t size = text.size();
#if defined(__SSE2__)
  // Sixteen bytes at a time; the mask points at the first special byte.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i reverse_solidus = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  while (from + 16 <= size) {
    const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + from));
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(chunk, last_control), chunk);
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, reverse_solidus)),
        control);
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    if (mask != 0) return from + static_cast<std::size_t>(__builtin_ctz(mask));
    from += 16;
  }
#endif
  while (from + 8 <= size) {
    std::uint64_t word = 0;
    std::memcpy(&word, data + from, sizeof word);
    if ((has_zero_byte(word ^ (kByteOnes * '"')) | has_zero_byte(word ^ (kByteOnes * '\\')) |
         has_byte_below(word, 0x20)) != 0) {
      break;
    }
    from += 8;
  }
  while (from < size && !needs_string_escape(data[from])) ++from;
  return from;
}

}  // namespace vk::json::detail
