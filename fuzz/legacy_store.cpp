// Fuzz entry: the bytes of the legacy key file "store.json".
// Properties: what reads is an object; the text the program writes back for
// it (indented) reads again as the same object, numbers in the same form;
// bytes that are not UTF-8 never read; and the text written without the
// allowed keys reads as the same object without them (none left: the object
// held nothing else), and is written again byte for byte the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/desktop/key_store.hpp"
#include "fuzz_check.hpp"
#include "json/compare.hpp"
#include "json/pretty.hpp"
#include "json/text_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto object = vk::app::legacy_store_from_text(text);
  if (!object) return 0;
  VK_FUZZ_CHECK(vk::is_well_formed_utf8(text));
  VK_FUZZ_CHECK(object->is_object());
  const auto written = vk::json::to_pretty_json(*object);
  VK_FUZZ_CHECK(written.has_value());
  const auto again = vk::app::legacy_store_from_text(*written);
  VK_FUZZ_CHECK(again && vk::json::json_values_equal(*again, *object));

  auto expected = *object;
  for (std::string_view key : vk::app::kAllowedStoreKeys) expected.erase(std::string(key));
  const auto spliced = vk::app::legacy_store_without(text, vk::app::kAllowedStoreKeys);
  if (!spliced) {
    VK_FUZZ_CHECK(expected.empty());
    return 0;
  }
  const auto left = vk::app::legacy_store_from_text(*spliced);
  VK_FUZZ_CHECK(left && vk::json::json_values_equal(*left, expected));
  VK_FUZZ_CHECK(vk::app::legacy_store_without(*spliced, vk::app::kAllowedStoreKeys) == spliced);
  return 0;
}
