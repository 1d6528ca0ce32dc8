#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vk {

// The SHA-256 digest (FIPS 180-4) of `bytes`. Never fails; re-entrant.
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::array<std::uint8_t, 32> sha256_digest(std::string_view bytes);

// The SHA-256 digest (FIPS 180-4) of `bytes` as 64 lower-case hexadecimal
// digits, two per digest byte, high nibble first. Never fails; re-entrant.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace vk
