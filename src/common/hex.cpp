/*
 * Writes bytes as hex text through a digit table, into a string or straight into secret storage,
 * so that no plain copy is left.
 */
#include "common/hex.hpp"

namespace vk {
namespace {
constexpr char kDigits[] = "0123456789abcdef";
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The byte 0x4f gives '4' here and 'f' in the next place.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

SecretBytes to_lower_hex_secret(std::span<const std::uint8_t> bytes) {
  SecretBytes out(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.data()[2 * i] = static_cast<std::uint8_t>(kDigits[bytes[i] >> 4]);
    out.data()[2 * i + 1] = static_cast<std::uint8_t>(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace vk
