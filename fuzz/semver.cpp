// Fuzz entry: a semantic version text, as the update feed gives one.
// Property: a text that parses is exactly the version written back
// (MAJOR.MINOR.PATCH, then "-" and the pre-release, then "+" and the build,
// each only when present): one text per version.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/semver.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto version = vk::config::parse_semver(text);
  if (!version) return 0;
  std::string written = std::to_string(version->major) + "." + std::to_string(version->minor) +
                        "." + std::to_string(version->patch);
  if (!version->pre_release.empty()) written += "-" + version->pre_release;
  if (!version->build.empty()) written += "+" + version->build;
  VK_FUZZ_CHECK(written == text);
  return 0;
}
