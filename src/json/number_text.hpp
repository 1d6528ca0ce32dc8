#pragma once
// Number texts shared by the canonical and the compact writer. Internal to vk_json.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vk::json::detail {

// The text of one number, built in place (so that writing a number never
// allocates, whatever the output is). Appends like std::string; every number
// text of this system fits.
class NumberText {
 public:
  static constexpr std::size_t kCapacity = 40;

  [[nodiscard]] std::string_view view() const noexcept { return {chars_, size_}; }

  NumberText& operator+=(char c);
  NumberText& operator+=(std::string_view text) { return append(text.data(), text.size()); }
  NumberText& append(const char* text, std::size_t size);
  NumberText& append(std::size_t count, char c);

 private:
  char chars_[kCapacity] = {};
  std::size_t size_ = 0;
};

// The decimal digits of an integer.
[[nodiscard]] NumberText unsigned_text(std::uint64_t value);
[[nodiscard]] NumberText signed_text(std::int64_t value);

// The canonical text of a finite double (ECMAScript Number-to-String, except
// that an integral value below 10^16 keeps a ".0").
[[nodiscard]] NumberText canonical_double_text(double value);

// The stored (compact) text of a finite double: fixed notation for decimal
// exponents -5..15, an integral value with ".0", otherwise exponential
// notation with a signed exponent. Zero keeps its sign: "0.0", "-0.0".
[[nodiscard]] NumberText compact_double_text(double value);

// The unsigned text appended to `out`.
inline void append_unsigned(std::string& out, std::uint64_t value) {
  out.append(unsigned_text(value).view());
}

}  // namespace vk::json::detail
