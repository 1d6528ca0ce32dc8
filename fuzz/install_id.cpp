// Fuzz entry: the bytes of the file "install-id".
// Properties: an identity read is 36 characters of the 8-4-4-4-12 form and
// stands in the bytes as they are; bytes that are not UTF-8 give none; the
// identity written as the program writes it (with a line feed), or wrapped
// in other white space, reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/desktop/install_id.hpp"
#include "fuzz_check.hpp"
#include "json/text_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto id = vk::app::install_id_from_text(text);
  if (!vk::is_well_formed_utf8(text)) VK_FUZZ_CHECK(!id);
  if (!id) return 0;
  VK_FUZZ_CHECK(vk::app::is_install_id(*id) && id->size() == 36);
  VK_FUZZ_CHECK(text.find(*id) != std::string_view::npos);
  VK_FUZZ_CHECK(vk::app::install_id_from_text(*id + "\n") == id);
  VK_FUZZ_CHECK(vk::app::install_id_from_text("\xE2\x80\x83\t" + *id + "\r\n\xC2\xA0") == id);
  return 0;
}
