// Fuzz entry: a document name from the page, made into a file stem.
// Properties: the stem is never empty, ".", "..", nor begins with a dot; it is
// well-formed UTF-8 of at most 120 scalar values with no separator, NUL or
// other control character; its longest sibling ("STEM.json.tmp") fits the
// system's file-name limit; with ".json" it is one path component; and an
// input made only of ASCII letters and digits (1 to 120) is kept as it is.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "app/desktop/documents.hpp"
#include "fuzz_check.hpp"
#include "json/text_rules.hpp"
#include "platform/file_system.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view name = vk::fuzz::as_text(data, size);
  const std::string stem = vk::app::sanitize_file_name(name);
  VK_FUZZ_CHECK(!stem.empty() && stem != "." && stem != "..");
  VK_FUZZ_CHECK(stem.front() != '.');
  VK_FUZZ_CHECK(vk::is_well_formed_utf8(stem));
  VK_FUZZ_CHECK(!vk::contains_control_char(stem));
  VK_FUZZ_CHECK(stem.find_first_of(std::string_view("/\\\0:", 4)) == std::string::npos);
  std::size_t scalars = 0;
  for (const char c : stem) scalars += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  VK_FUZZ_CHECK(scalars <= 120);
  VK_FUZZ_CHECK(vk::platform::file_name_length(stem + ".json.tmp") <=
                vk::platform::kMaxFileNameLength);
  const std::filesystem::path file = std::filesystem::path("Charts") / (stem + ".json");
  VK_FUZZ_CHECK(file.parent_path() == "Charts" && file.filename() == stem + ".json");

  const bool plain = size >= 1 && size <= 120 &&
                     name.find_first_not_of(
                         "abcdefghijklmnopqrstuvwxyz"
                         "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") == std::string_view::npos;
  if (plain) VK_FUZZ_CHECK(stem == name);
  return 0;
}
