#pragma once
// The asset table compiled into the program (library vk_assets, generated at
// build time from the interface's folder, VK_UI_DIR).
#include "config/asset_table.hpp"

namespace vk::config {

// A descriptor of the compiled-in tables; cheap, copies no contents.
[[nodiscard]] AssetTable embedded_asset_table() noexcept;

}  // namespace vk::config
