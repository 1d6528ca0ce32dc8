#pragma once
// Number texts shared by the canonical and the compact writer. Internal to vk_json.
#include <cstdint>
#include <string>

namespace vk::json::detail {

// Appends the decimal digits of an integer.
void append_unsigned(std::string& out, std::uint64_t value);
void append_signed(std::string& out, std::int64_t value);

// Appends the canonical text of a finite double (ECMAScript Number-to-String,
// except that an integral value below 10^16 keeps a ".0").
void append_canonical_double(std::string& out, double value);

// Appends the stored (compact) text of a finite double: fixed notation for
// decimal exponents -5..15, an integral value with ".0", otherwise exponential
// notation with a signed exponent. Zero keeps its sign: "0.0", "-0.0".
void append_compact_double(std::string& out, double value);

}  // namespace vk::json::detail
