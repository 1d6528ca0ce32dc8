// Fuzz entry: the text rules applied to the input as one text.
// Properties: the predicates agree with what their contracts imply of each
// other (an identifier is a safe text, a version-7 id and a digest are
// identifiers, a request text is exactly a non-empty text of at most 256
// bytes without control characters or white space at its ends); trimming is
// idempotent and blank means trimmed to nothing; and three separate UTF-8
// checks agree: the text rules', the JSON reader's (on the text as a JSON
// string) and the credential store's conversion to UTF-16.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "platform/credential_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);

  const bool well_formed = vk::is_well_formed_utf8(text);
  std::string quoted;
  vk::json::append_json_string(quoted, text);
  const auto as_json = vk::json::read_json(quoted);
  VK_FUZZ_CHECK(as_json.has_value() == well_formed);
  if (as_json) VK_FUZZ_CHECK(as_json->is_string() && as_json->get<std::string>() == text);
  VK_FUZZ_CHECK(vk::platform::encode_credential_text(text).has_value() == well_formed);
  if (!well_formed) VK_FUZZ_CHECK(vk::contains_control_char(text));

  const std::string_view trimmed = vk::trim_white_space(text);
  VK_FUZZ_CHECK(trimmed.size() <= text.size());
  if (well_formed) {
    VK_FUZZ_CHECK(vk::trim_white_space(trimmed) == trimmed);
    VK_FUZZ_CHECK(vk::is_blank(text) == trimmed.empty());
  }

  const bool safe = vk::is_safe_text(text);
  if (safe) {
    VK_FUZZ_CHECK(size >= 1 && size <= 128 && !vk::contains_control_char(text) && trimmed == text);
  }
  const bool identifier = vk::is_identifier(text);
  if (identifier) VK_FUZZ_CHECK(safe);
  if (vk::is_uuid_v7(text)) VK_FUZZ_CHECK(identifier && size == 36);
  if (vk::is_lower_hex_digest(text)) VK_FUZZ_CHECK(identifier && size == 64);
  if (vk::is_rfc3339_timestamp(text)) VK_FUZZ_CHECK(size >= 20 && size <= 35 && safe);
  if (vk::is_locale_tag(text)) VK_FUZZ_CHECK(size >= 2 && size <= 35 && identifier);

  const bool request_text = vk::validate_request_text(text).has_value();
  VK_FUZZ_CHECK(request_text ==
                (size >= 1 && size <= 256 && !vk::contains_control_char(text) && trimmed == text));
  return 0;
}
