#pragma once
// Reading JSON text from outside the process (command arguments, stored columns,
// decrypted payloads, envelopes) into a `Value`.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_text.hpp"
#include "json/value.hpp"

namespace vk::json {

// An object of a document read in which a key was given twice: where the
// object stands, as a JSON Pointer (RFC 6901: "" for the document itself,
// "/input/kdf", "/list/0"), and the first key found repeated in it.
struct RepeatedKey {
  std::string pointer;
  std::string key;
};
using RepeatedKeys = std::vector<RepeatedKey>;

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
  // When set, every object in which a key is given twice (and the reading
  // goes on, the later entry replacing the earlier one) is appended here
  // once, in the order the repeats are met. Readers of strict records
  // consult the list, so a record refuses a key given twice while the free
  // values inside it keep the later entry.
  RepeatedKeys* repeated_keys = nullptr;
};

// Reads exactly one JSON value (RFC 8259) with only JSON white space (space, tab,
// line feed, carriage return) around it. No byte-order mark, no comments, and
// no NUL byte anywhere (a NUL can only be written as the escape \u0000).
//
// Numbers: a number without fraction and exponent is an unsigned integer when it
// fits 0..2^64-1 (so "-0" is the unsigned 0) and a negative integer when it fits
// -2^63..-1; every other number is a double. A number too large for a double
// fails. Strings must be valid UTF-8 and hold no unpaired surrogate escapes.
//
// Errors: Syntax, TooDeep or DuplicateKey, with a message naming the byte offset
// (and, for DuplicateKey, the key). Nothing is returned on failure. Running out
// of memory is no verdict on the text: std::bad_alloc (like any exception
// that is not the tokenizer's own) propagates to the caller.
// Thread safety: re-entrant; shares nothing.
[[nodiscard]] Expected<Value, JsonError> read_json(std::string_view text,
                                                   const ReadOptions& options = {});

// A JSON column read back from the database: `read_json` with the default
// options. The caller reports a failure as an integrity failure of its store.
// The marks of `keys` that lie at or below the value at `pointer`, their
// pointers made relative to that value ("/args/input" below "/args" is
// "/input"; "/args" itself is "").
[[nodiscard]] RepeatedKeys repeated_keys_below(const RepeatedKeys& keys, std::string_view pointer);

// A JSON Pointer reference token: `key` with "~" written "~0" and "/" "~1".
void append_pointer_token(std::string& pointer, std::string_view key);

[[nodiscard]] Expected<Value, JsonError> parse_stored_json(std::string_view text);

// The compact text (compact.hpp) of the value that `parse_stored_json` reads
// from `text`, written while reading, without building the value. None when
// `text` does not read, holds a non-finite number, or has an object whose keys
// are not in strictly ascending byte order (the order compact text gives
// them): the caller then reads the value with `parse_stored_json`. Like
// `read_json`, it lets std::bad_alloc through instead of declining.
[[nodiscard]] std::optional<std::string> stored_json_compact_text(std::string_view text);
// The same for a plaintext: the text, and the keys compared on the way, live
// in wiped storage.
[[nodiscard]] std::optional<SecretText> stored_json_compact_secret_text(std::string_view text);

}  // namespace vk::json
