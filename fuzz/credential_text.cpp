// Fuzz entry: texts as the credential store keeps them (UTF-16LE without a
// terminator) and back.
// Properties: bytes that decode are exactly the encoding of what they decode
// to, and that is well-formed UTF-8; the input read as UTF-8 encodes exactly
// when it is well-formed, and decodes back to itself.
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "json/text_rules.hpp"
#include "platform/credential_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (const auto decoded = vk::platform::decode_credential_text(bytes)) {
    VK_FUZZ_CHECK(size % 2 == 0);
    VK_FUZZ_CHECK(vk::is_well_formed_utf8(decoded->view()));
    const auto encoded = vk::platform::encode_credential_text(decoded->view());
    VK_FUZZ_CHECK(encoded && encoded->view() == vk::fuzz::as_text(data, size));
  } else {
    VK_FUZZ_CHECK(size > 0);  // no bytes are the empty text
  }
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto encoded = vk::platform::encode_credential_text(text);
  VK_FUZZ_CHECK(encoded.has_value() == vk::is_well_formed_utf8(text));
  if (encoded) {
    VK_FUZZ_CHECK(encoded->size() % 2 == 0);
    const auto back = vk::platform::decode_credential_text(encoded->span());
    VK_FUZZ_CHECK(back && back->view() == text);
  }
  return 0;
}
