// Fuzz entry: a request path on the application's own scheme, answered from
// the compiled-in asset table.
// Properties: percent-decoding never lengthens a text, leaves a text without
// "%" as it is and undoes the encoding of every byte as "%XX"; every request
// is answered (the table has its "/index.html"), by an entry of the table with
// that entry's content and the media type of its extension.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/asset_serving.hpp"
#include "config/embedded_assets.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const std::string decoded = vk::config::percent_decode(text);
  VK_FUZZ_CHECK(decoded.size() <= text.size());
  if (text.find('%') == std::string_view::npos) VK_FUZZ_CHECK(decoded == text);
  std::string encoded;
  for (const char c : text) {
    constexpr char kHex[] = "0123456789abcdefABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    // Lower- and upper-case digits, as a caller may write either.
    const char* digits = (byte & 1) != 0 ? kHex : kHex + 6;
    encoded += '%';
    encoded += (byte >> 4) < 10 ? kHex[byte >> 4] : digits[byte >> 4];
    encoded += (byte & 15) < 10 ? kHex[byte & 15] : digits[byte & 15];
  }
  VK_FUZZ_CHECK(vk::config::percent_decode(encoded) == text);

  static const vk::config::AssetTable table = vk::config::embedded_asset_table();
  const auto served = vk::config::serve_asset_request(table, text);
  VK_FUZZ_CHECK(served.has_value());
  VK_FUZZ_CHECK(table.find(served->key) != nullptr);
  const auto content = table.get(served->key);
  VK_FUZZ_CHECK(content && *content == served->body);
  VK_FUZZ_CHECK(served->media_type == vk::config::media_type_for(served->key));
  if (vk::config::is_page_key(served->key)) {
    VK_FUZZ_CHECK(served->media_type.starts_with("text/html"));
  }
  return 0;
}
