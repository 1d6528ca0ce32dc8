#pragma once
#include <string>
#include <string_view>

namespace vk::app {

// `bytes` as UTF-8 text: each maximal ill-formed subsequence becomes one
// U+FFFD, everything else is kept byte for byte. Pure; any thread.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

}  // namespace vk::app
