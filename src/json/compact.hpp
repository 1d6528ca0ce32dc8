#pragma once
// The compact JSON text: the stored form of every JSON column, the text that
// records are written in, and the text on which size caps are measured.
//
// No white space; object members in ascending byte order of their keys; numbers
// in the form they are held in (integers as their digits; doubles as their
// shortest round-trip digits, in fixed notation for decimal exponents -5..15
// with ".0" after an integral value, otherwise exponential with a signed
// exponent: 2.0, 0.00001, 1e+16, 1e-6); strings as described at
// `append_json_string`. Reading a compact text back and writing it again gives
// the same bytes. compact_stream.hpp writes the same text piece by piece.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_text.hpp"
#include "json/value.hpp"

namespace vk::json {

// Appends `text` as a JSON string: between quotation marks, with exactly the
// quotation mark, the reverse solidus and U+0000..U+001F escaped (\b \t \n \f \r
// by name, the others as \u00xx with lower-case hex digits). Every other byte,
// "/" and non-ASCII included, is copied as it is. Used by the record writers
// and by both JSON writers. Never fails.
void append_json_string(std::string& out, std::string_view text);
void append_json_string(SecretText& out, std::string_view text);

// Whether `append_json_string` copies `text` unchanged between its quotation
// marks (no byte of it needs an escape). Scans sixteen bytes at a time.
[[nodiscard]] bool is_plain_json_string(std::string_view text) noexcept;

// Appends the decimal digits of `value`, as both JSON writers write an unsigned
// integer. For record writers that write their text directly. Never fails.
void append_json_unsigned(std::string& out, std::uint64_t value);

// Appends the compact text of `value`. Fails with NonFinite, leaving `out` as
// it was, when a double anywhere in the value is NaN or infinite (a value read
// by reader.hpp never holds one).
[[nodiscard]] Expected<void, JsonError> append_compact_json(std::string& out, const Value& value);
// The same into text that holds a plaintext.
[[nodiscard]] Expected<void, JsonError> append_compact_json(SecretText& out, const Value& value);

// The compact text of `value` in a new string; errors as `append_compact_json`.
[[nodiscard]] Expected<std::string, JsonError> to_compact_json(const Value& value);

// The length in bytes of the compact text of `value`, measured without writing
// it (so a large value can be written once into storage reserved up front).
// Errors as `append_compact_json`.
[[nodiscard]] Expected<std::size_t, JsonError> compact_json_size(const Value& value);

// Succeeds when the compact text of `value` is at most `limit` bytes (a text of
// exactly `limit` bytes passes); fails with TooLarge when it is longer, or with
// NonFinite when it cannot be written.
[[nodiscard]] Expected<void, JsonError> check_json_size(const Value& value, std::size_t limit);

// True when the compact text of `value` reads back as a stored column
// (reader.hpp) into a value whose compact text is the same bytes: arrays and
// objects nested fewer than the reader's limit deep, and every text, keys
// included, well-formed UTF-8. A writer that has just written a value's
// compact text may then let the text stand for the value. False does not mean
// that the text fails to read, only that nothing is promised.
[[nodiscard]] bool compact_text_reads_back(const Value& value);

// All functions are re-entrant and only read their arguments.

}  // namespace vk::json
