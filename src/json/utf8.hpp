#pragma once
// UTF-8 decoding shared by the key order and the text rules. Internal to vk_json.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/utf8.hpp"

namespace vk::json::detail {

using vk::decode_utf8;
using vk::kInvalidUtf8;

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
