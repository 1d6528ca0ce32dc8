// Fuzz entry: the asset generator's scan of an HTML page for inline scripts.
// Properties: normalising line breaks leaves no carriage return and changes
// nothing a second time; each script found is a piece of the page, the
// pieces come in page order without overlapping.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "inline_scripts.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string page = vk::assetgen::normalize_newlines(vk::fuzz::as_text(data, size));
  VK_FUZZ_CHECK(page.size() <= size);
  VK_FUZZ_CHECK(page.find('\r') == std::string::npos);
  VK_FUZZ_CHECK(vk::assetgen::normalize_newlines(page) == page);
  const auto scripts = vk::assetgen::inline_scripts(page);
  std::size_t from = 0;
  for (const std::string& script : scripts) {
    const std::size_t at = page.find(script, from);
    VK_FUZZ_CHECK(at != std::string::npos);
    from = at + script.size();
  }
  return 0;
}
