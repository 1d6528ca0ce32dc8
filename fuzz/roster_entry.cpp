// Fuzz entry: the text of a chart file, made into its roster entry.
// Properties: a text that is not a chart head comes back unchanged; a chart
// head comes back as a compact object of exactly "input", "meta" and
// "rosterStub": true, which is itself a chart head whose entry is itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/desktop/documents.hpp"
#include "fuzz_check.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(vk::fuzz::as_text(data, size));
  const std::string entry = vk::app::roster_entry(text);
  if (entry == text) return 0;
  const auto read = vk::json::read_json(entry, {.reject_duplicate_keys = true});
  VK_FUZZ_CHECK(read && read->is_object() && read->size() == 3);
  VK_FUZZ_CHECK(read->contains("input") && read->contains("meta"));
  const auto stub = read->find("rosterStub");
  VK_FUZZ_CHECK(stub != read->end() && stub->is_boolean() && stub->get<bool>());
  VK_FUZZ_CHECK((*read)["input"].is_object() && (*read)["meta"].is_object());
  VK_FUZZ_CHECK(vk::app::roster_entry(entry) == entry);
  return 0;
}
