#pragma once
// Light scans over JSON text that the strict reader has already accepted, for
// what a tree does not keep: the exact text a value was written with.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vk::json {

// The text of the value of the top-level member `key` of an object, exactly as
// written (the last such member, as the reader keeps the last); none when the
// object has no such member. Keys are compared after decoding their escapes.
// Precondition: `object_text` is an object that `read_json` accepted; on other
// text the result is unspecified (but the scan stays within the text).
[[nodiscard]] std::optional<std::string_view> top_level_member_text(std::string_view object_text,
                                                                    std::string_view key);

// An object's text with members taken out, and how many members it keeps.
struct SplicedObject {
  std::string text;
  std::size_t members_left = 0;
};

// `object_text` without every top-level member whose key (compared after
// decoding its escapes) is one of `keys`, each taken out with the comma that
// parted it from a neighbour. Everything else is kept byte for byte: the
// members left (a repeated one as often as it stood), their order, numbers
// and escapes as written, and the white space around them. Precondition as
// for top_level_member_text.
[[nodiscard]] SplicedObject without_top_level_members(std::string_view object_text,
                                                      std::span<const std::string_view> keys);

}  // namespace vk::json
