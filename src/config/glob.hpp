#pragma once
// The one wildcard of label and URL patterns: "*" stands for any run of
// characters, the empty run included; every other character stands for
// itself, case-sensitively. A pattern matches a text only as a whole.
#include <string_view>

namespace vk::config {

// Linear in the text for each star of the pattern; pure.
[[nodiscard]] bool glob_matches(std::string_view pattern, std::string_view text) noexcept;

}  // namespace vk::config
