// Fuzz entry: the URL parser. The first byte picks the base (none, a special
// URL, a non-special URL, a file URL or an opaque one); the remaining bytes
// are the input.
// Properties: the parser never crashes, answers the same twice, and a URL it
// reads serializes to a text that it reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "common/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  constexpr std::string_view kBases[] = {"https://b.example:8443/p/q?r#s", "foo://b/p/q",
                                         "file:///p/q", "mailto:a@b"};
  std::optional<vk::Url> base;
  const std::size_t pick = data[0] % (std::size(kBases) + 1);
  if (pick > 0) {
    auto parsed = vk::parse_url(kBases[pick - 1]);
    if (!parsed) std::abort();
    base = *parsed;
  }
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const vk::Url* base_ptr = base ? &*base : nullptr;

  const auto url = vk::parse_url(input, base_ptr);
  const auto again = vk::parse_url(input, base_ptr);
  if (url.has_value() != again.has_value()) std::abort();
  if (!url) return 0;
  const std::string href = url->href();
  if (again->href() != href) std::abort();
  const auto reread = vk::parse_url(href);
  if (!reread || reread->href() != href) std::abort();
  return 0;
}
