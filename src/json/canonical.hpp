#pragma once
// Canonical JSON: exactly one text per JSON value, and the digest over it under
// which the repository and the migration identify data. Digests supplied from
// outside are recomputed with these functions and compared byte for byte.
//
// The canonical text differs from the compact text (compact.hpp) in two ways:
// object members are ordered by UTF-16 code units (`compare_utf16_keys`), and
// doubles follow the ECMAScript Number-to-String texts, except that an integral
// double below 10^16 keeps ".0" (2.0, 1e15 -> 1000000000000000.0,
// 1e16 -> 10000000000000000, 1e21 -> 1e+21, 1e-6 -> 0.000001, 1e-7 -> 1e-7,
// -0.0 -> 0). Integers are written with all their digits; strings are written
// as by `append_json_string`.
//
// All functions are pure and re-entrant; they only read their arguments.
#include <compare>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk {
class Sha256;
}

namespace vk::json {

// Orders two object keys as sequences of UTF-16 code units decoded from their
// UTF-8 bytes (a character at or above U+10000 as its surrogate pair); a key
// that runs out first is smaller. This is code-point order except that
// characters at or above U+10000 sort before U+E000..U+FFFF. Bytes that are not
// UTF-8 compare as units of their own byte value, and keys equal as units are
// ordered by their bytes, so the order is total. Allocates nothing.
[[nodiscard]] std::strong_ordering compare_utf16_keys(std::string_view a,
                                                      std::string_view b) noexcept;

// The canonical text of `value`. Fails with NonFinite when a double anywhere in
// the value is NaN or infinite; no partial text is returned. Applies no key
// check of its own.
[[nodiscard]] Expected<std::string, JsonError> to_canonical_json(const Value& value);

// Appends the canonical text of `value`, so that a document built around a
// value can be written without copying the value into it. Fails with
// NonFinite as `to_canonical_json`, leaving `out` as it was.
[[nodiscard]] Expected<void, JsonError> append_canonical_json(std::string& out, const Value& value);

// True when `text` is exactly the canonical text of `value`, found without
// writing that text out (a large plaintext is checked in place). False for a
// value that has no canonical text.
[[nodiscard]] bool canonical_text_matches(const Value& value, std::string_view text);

// Both texts of one value, as a stored document that is also digested needs
// them: the compact text (compact.hpp) and the canonical text.
struct CompactAndCanonical {
  std::string compact;
  std::string canonical;
};

// Writes both texts in one walk over `value`, with the forbidden-key check of
// `canonical_sha256_hex` made on the way. Fails with ForbiddenKey when an
// object at any depth has the key "__proto__", "constructor" or "prototype"
// (whatever else the value holds), otherwise with NonFinite when a double is
// NaN or infinite. The texts are those of `to_compact_json` and
// `to_canonical_json`, byte for byte.
[[nodiscard]] Expected<CompactAndCanonical, JsonError> to_compact_and_canonical_json(
    const Value& value);

// The same walk for a large document whose canonical text is only digested:
// returns the compact text (its storage grown as it is written; no measuring
// walk first) and feeds the canonical text to `canonical_digest` in pieces as
// it is written, holding at most about 64 KiB of it at a time.
// Errors as `to_compact_and_canonical_json`; on failure `canonical_digest` has
// been fed part of the text and no compact text is returned.
[[nodiscard]] Expected<std::string, JsonError> to_compact_json_digesting_canonical(
    const Value& value, Sha256& canonical_digest);

// The SHA-256 of the canonical text as 64 lower-case hexadecimal digits.
// Fails with ForbiddenKey when an object at any depth has the key "__proto__",
// "constructor" or "prototype" (checked first, before anything is written),
// otherwise with the error of `to_canonical_json`.
[[nodiscard]] Expected<std::string, JsonError> canonical_sha256_hex(const Value& value);

}  // namespace vk::json
