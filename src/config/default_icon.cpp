#include "config/default_icon.hpp"

#include <array>

namespace vk::config {
namespace {

// A gold ring around a deep-blue disc on a transparent ground, with a soft
// edge: drawn at compile time, so the program carries only the pixels.
constexpr std::array<std::uint8_t, kDefaultIconBytes> draw_icon() {
  std::array<std::uint8_t, kDefaultIconBytes> pixels{};
  constexpr double kCentre = 15.5;
  for (std::size_t row = 0; row < kDefaultIconSide; ++row) {
    for (std::size_t column = 0; column < kDefaultIconSide; ++column) {
      const double dx = static_cast<double>(column) - kCentre;
      const double dy = static_cast<double>(row) - kCentre;
      const double squared = dx * dx + dy * dy;
      std::uint8_t* pixel = &pixels[(row * kDefaultIconSide + column) * 4];
      if (squared > 16.0 * 16.0) continue;  // outside: transparent
      const bool ring = squared > 12.5 * 12.5;
      pixel[0] = ring ? 0xd4 : 0x1b;
      pixel[1] = ring ? 0xa8 : 0x24;
      pixel[2] = ring ? 0x4a : 0x4f;
      pixel[3] = squared > 15.0 * 15.0 ? 0x80 : 0xff;
    }
  }
  return pixels;
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> kIcon = draw_icon();

}  // namespace

std::span<const std::uint8_t, kDefaultIconBytes> default_window_icon() noexcept { return kIcon; }

}  // namespace vk::config
