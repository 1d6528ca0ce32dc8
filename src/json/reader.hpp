#pragma once
// Reading JSON text from outside the process (command arguments, stored columns,
// decrypted payloads, envelopes) into a `Value`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_text.hpp"
#include "json/value.hpp"

namespace vk::json {

// The deepest nesting of arrays and objects that any reader accepts.
inline constexpr std::size_t kMaxDepth = 128;

struct ReadOptions {
  // Arrays and objects nested deeper than this are refused before any part of
  // the tree below them is built. Values above kMaxDepth are lowered to it.
  std::size_t max_depth = kMaxDepth;
  // When true, a key given twice in one object fails with "duplicate field `k`".
  // When false, the later entry replaces the earlier one.
  bool reject_duplicate_keys = false;
  // When true, a key given twice in the outermost object fails as above, while
  // objects nested inside it keep the later entry (unless
  // `reject_duplicate_keys` is set too). No effect when the value read is not
  // an object.
  bool reject_duplicate_top_level_keys = false;
};

// Reads exactly one JSON value (RFC 8259) with only JSON white space (space, tab,
// line feed, carriage return) around it. No byte-order mark, no comments.
//
// Numbers: a number without fraction and exponent is an unsigned integer when it
// fits 0..2^64-1 (so "-0" is the unsigned 0) and a negative integer when it fits
// -2^63..-1; every other number is a double. A number too large for a double
// fails. Strings must be valid UTF-8 and hold no unpaired surrogate escapes.
//
// Errors: Syntax, TooDeep or DuplicateKey, with a message naming the byte offset
// (and, for DuplicateKey, the key). Nothing is returned on failure.
// Thread safety: re-entrant; shares nothing.
[[nodiscard]] Expected<Value, JsonError> read_json(std::string_view text,
                                                   const ReadOptions& options = {});

// A JSON column read back from the database: `read_json` with the default
// options. The caller reports a failure as an integrity failure of its store.
[[nodiscard]] Expected<Value, JsonError> parse_stored_json(std::string_view text);

// The compact text (compact.hpp) of the value that `parse_stored_json` reads
// from `text`, written while reading, without building the value. None when
// `text` does not read, holds a non-finite number, or has an object whose keys
// are not in strictly ascending byte order (the order compact text gives
// them): the caller then reads the value with `parse_stored_json`.
[[nodiscard]] std::optional<std::string> stored_json_compact_text(std::string_view text);
// The same for a plaintext: the text, and the keys compared on the way, live
// in wiped storage.
[[nodiscard]] std::optional<SecretText> stored_json_compact_secret_text(std::string_view text);

}  // namespace vk::json
