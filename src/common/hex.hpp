#pragma once
#include <cstdint>
#include <span>
#include <string>

#include "common/secret_bytes.hpp"

namespace vk {

// Lower-case hexadecimal, two digits per byte, high nibble first.
[[nodiscard]] std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The same text, held as a secret (for key texts).
[[nodiscard]] SecretBytes to_lower_hex_secret(std::span<const std::uint8_t> bytes);

}  // namespace vk
