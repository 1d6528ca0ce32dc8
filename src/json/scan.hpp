#pragma once
// Light scans over JSON text that the strict reader has already accepted, for
// what a tree does not keep: the exact text a value was written with.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::json {

// The text of the value of the top-level member `key` of an object, exactly as
// written (the last such member, as the reader keeps the last); none when the
// object has no such member. Keys are compared after decoding their escapes.
// Precondition: `object_text` is an object that `read_json` accepted; on other
// text the result is unspecified (but the scan stays within the text).
[[nodiscard]] std::optional<std::string_view> top_level_member_text(std::string_view object_text,
                                                                    std::string_view key);

// One top-level member of an object, as written.
struct MemberText {
  // The key with its escapes decoded.
  std::string key;
  // The key's string token (quotes included) and the value, exactly as
  // written; views into the scanned text.
  std::string_view key_text;
  std::string_view value_text;
};

// The top-level members of an object in the order written, a repeated key as
// often as it stands. Precondition as for top_level_member_text.
[[nodiscard]] std::vector<MemberText> top_level_members(std::string_view object_text);

}  // namespace vk::json
