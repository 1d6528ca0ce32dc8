// Fuzz entry: strict base64 in both alphabets, padded and unpadded.
// Properties: a text that decodes is exactly what the encoder writes for the
// decoded bytes (one text per byte string); the input's bytes encode to a text
// of the expected length that decodes back to them; the token form is the
// URL-safe unpadded encoding.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/base64.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using vk::Base64Alphabet;
  using vk::Base64Padding;
  const std::span<const std::uint8_t> bytes(data, size);
  const std::string_view text = vk::fuzz::as_text(data, size);
  for (const Base64Alphabet alphabet : {Base64Alphabet::Standard, Base64Alphabet::UrlSafe}) {
    for (const Base64Padding padding : {Base64Padding::Padded, Base64Padding::Unpadded}) {
      if (const auto decoded = vk::base64_decode(text, alphabet, padding)) {
        VK_FUZZ_CHECK(vk::base64_encode(*decoded, alphabet, padding) == text);
      }
      const std::string encoded = vk::base64_encode(bytes, alphabet, padding);
      const std::size_t expected = padding == Base64Padding::Padded
                                       ? (size + 2) / 3 * 4
                                       : size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
      VK_FUZZ_CHECK(encoded.size() == expected);
      const auto back = vk::base64_decode(encoded, alphabet, padding);
      VK_FUZZ_CHECK(back && std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()));
    }
  }
  VK_FUZZ_CHECK(vk::encode_base64url(bytes) ==
                vk::base64_encode(bytes, Base64Alphabet::UrlSafe, Base64Padding::Unpadded));
  return 0;
}
