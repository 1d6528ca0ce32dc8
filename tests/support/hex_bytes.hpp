/*
 * Strict converters for test data: malformed hex throws instead of yielding wrong bytes.
 */
#pragma once
// Test vectors are written in hexadecimal; this turns them into bytes.
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace vk::testing {

inline std::vector<std::uint8_t> hex_bytes(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    // Upper-case digits are rejected.
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    throw std::invalid_argument("bad hex digit in test vector");
  };
  // Keeps hex[i + 1] below in range; an empty string passes and gives no bytes.
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length test vector");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return out;
}

inline std::vector<std::uint8_t> text_bytes(std::string_view text) {
  return {text.begin(), text.end()};
}

}  // namespace vk::testing
