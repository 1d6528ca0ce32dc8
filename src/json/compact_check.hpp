#pragma once
// A quick test of whether a text already is its own compact text, so that a
// large stored or decrypted document that was written by this system's
// compact writer (artifact payloads above all) can be answered as it stands
// instead of being read and written again.
#include <cstddef>
#include <string_view>

#include "json/reader.hpp"

namespace vk::json {

// True only when `text` is exactly the compact text (compact.hpp) of the value
// that `parse_stored_json` reads from it: one value, no white space, UTF-8,
// object keys without escapes in strictly ascending byte order, strings with
// only the escapes the compact writer makes, numbers in their compact form
// (integers that fit 64 bits, without a "-0"; doubles in their shortest
// compact text), nesting within `max_depth` (lowered to kMaxDepth, as the
// reader's option is). False says nothing about the text:
// it may still read (with white space, other escapes, other key orders or
// number forms) or not; the caller then takes the strict reader.
//
// Vectorised where the bytes are many: the UTF-8 check runs over the whole
// text at once, strings are searched a machine word at a time. Allocates
// nothing (the vectorised code is set up while the program loads).
// Re-entrant.
[[nodiscard]] bool is_own_compact_text(std::string_view text, std::size_t max_depth = kMaxDepth);

}  // namespace vk::json
