#pragma once
// What the records of the connector protocol share: the required-but-nullable
// field kind, enumerations spelled by fixed wire strings, the identifier rule
// and the common limits. Everything here is a pure value or function.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vk::whatsapp {

// A key that must be present and may hold null. Unlike a `std::optional`
// field (a key that may be absent and never holds null) it has no absent
// state: it is always written out, as its value or as null. A distinct type,
// so a record's field types say which of the two rules each key follows.
template <class T>
class RequiredNullable {
 public:
  constexpr RequiredNullable() noexcept = default;  // null
  constexpr RequiredNullable(std::nullopt_t) noexcept {}
  constexpr RequiredNullable(T value) : value_(std::move(value)) {}

  [[nodiscard]] constexpr bool has_value() const noexcept { return value_.has_value(); }
  constexpr explicit operator bool() const noexcept { return value_.has_value(); }
  // Preconditions: has_value().
  [[nodiscard]] constexpr const T& operator*() const& noexcept { return *value_; }
  [[nodiscard]] constexpr T& operator*() & noexcept { return *value_; }
  constexpr const T* operator->() const noexcept { return &*value_; }

  T& emplace() { return value_.emplace(); }
  void reset() noexcept { value_.reset(); }

  bool operator==(const RequiredNullable&) const = default;

 private:
  std::optional<T> value_;
};

// The wire strings of an enumeration, indexed by its members in declaration
// order; each enumeration defines `static constexpr std::array<std::string_view, N> names`.
template <class E>
struct WireNames;

template <class E>
concept WireEnum = std::is_enum_v<E> && requires {
  WireNames<E>::names;
};

// The wire string of `value`; empty for a value outside the enumeration.
template <WireEnum E>
[[nodiscard]] constexpr std::string_view wire_name(E value) noexcept {
  const auto index = static_cast<std::size_t>(static_cast<std::underlying_type_t<E>>(value));
  return index < WireNames<E>::names.size() ? WireNames<E>::names[index] : std::string_view{};
}

// The member whose wire string equals `text` byte for byte; none otherwise.
template <WireEnum E>
[[nodiscard]] constexpr std::optional<E> from_wire_name(std::string_view text) noexcept {
  for (std::size_t i = 0; i < WireNames<E>::names.size(); ++i) {
    if (WireNames<E>::names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// The largest integer the protocol's counters, sizes and times may reach:
// 2^53 - 1, the largest the page's numbers hold exactly.
inline constexpr std::uint64_t kMaxSafeInteger = 9'007'199'254'740'991;

// The longest text field of an event, in bytes.
inline constexpr std::size_t kMaxEventTextBytes = 65'536;

// True when `text` is 1 to 128 bytes, its first byte an ASCII letter or digit
// and every further byte an ASCII letter, digit, "-", ".", ":" or "_". Any
// byte of a multi-byte UTF-8 character makes it false. Names envelopes and
// the identifiers inside payloads.
[[nodiscard]] constexpr bool is_protocol_identifier(std::string_view text) noexcept {
  if (text.empty() || text.size() > 128) return false;
  const auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!alnum(text.front())) return false;
  for (const char c : text.substr(1)) {
    if (!alnum(c) && c != '-' && c != '.' && c != ':' && c != '_') return false;
  }
  return true;
}

}  // namespace vk::whatsapp
