#pragma once
// The default window icon: 32 x 32 pixels, RGBA, 4 bytes a pixel, row by
// row from the top. Compiled in; borrowed, never copied.
#include <cstdint>
#include <span>

namespace vk::config {

inline constexpr std::size_t kDefaultIconSide = 32;
inline constexpr std::size_t kDefaultIconBytes = kDefaultIconSide * kDefaultIconSide * 4;

[[nodiscard]] std::span<const std::uint8_t, kDefaultIconBytes> default_window_icon() noexcept;

}  // namespace vk::config
