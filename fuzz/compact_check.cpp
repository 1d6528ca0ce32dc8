// Fuzz entry: the quick compact-text check in front of the stored-text reader.
// Properties:
//  - what the check lets through, the strict reader reads, and writing the
//    value read gives back exactly the bytes checked;
//  - the stored-text reader (which takes the check first) answers exactly
//    when the tokenizing writer answers, with the same text, and that text is
//    the compact text of the value the strict reader reads;
//  - under a lower depth limit (the engine's answers), what the check lets
//    through the reader with that limit reads, and it writes back the same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_check.hpp"
#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  const auto value = vk::json::parse_stored_json(text);
  std::optional<std::string> written;
  if (value) {
    if (auto compact = vk::json::to_compact_json(*value)) written = std::move(*compact);
  }
  if (vk::json::is_own_compact_text(text)) {
    VK_FUZZ_CHECK(value.has_value());
    VK_FUZZ_CHECK(written.has_value() && *written == text);
  }
  if (!text.empty()) {
    const std::size_t limit = static_cast<unsigned char>(text.back()) % (vk::json::kMaxDepth + 8);
    if (vk::json::is_own_compact_text(text, limit)) {
      vk::json::ReadOptions options;
      options.max_depth = limit;
      const auto limited = vk::json::read_json(text, options);
      VK_FUZZ_CHECK(limited.has_value());
      const auto back = vk::json::to_compact_json(*limited);
      VK_FUZZ_CHECK(back.has_value() && *back == text);
    }
  }
  const auto stored = vk::json::stored_json_compact_text(text);
  if (stored) {
    VK_FUZZ_CHECK(value.has_value());
    VK_FUZZ_CHECK(written.has_value() && *written == *stored);
  }
  const auto secret = vk::json::stored_json_compact_secret_text(text);
  VK_FUZZ_CHECK(secret.has_value() == stored.has_value());
  if (secret) VK_FUZZ_CHECK(secret->view() == *stored);
  return 0;
}
