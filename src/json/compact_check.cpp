#include "json/compact_check.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "json/number_text.hpp"
#include "json/reader.hpp"
#include "json/string_scan.hpp"

namespace vk::json {
namespace {

constexpr bool is_number_char(char c) noexcept {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// simdjson picks its code for this processor on first use, and allocates
// doing so inside code that cannot pass an exception on: running out of
// memory there would end the process. It is done once while the library
// loads instead.
[[maybe_unused]] const bool kVectorCodeReady = simdjson::validate_utf8("", 0);

class Check {
 public:
  Check(std::string_view text, std::size_t max_depth) noexcept
      : text_(text), max_depth_(std::min(max_depth, kMaxDepth)) {}

  bool run() {
    if (text_.empty()) return false;
    if (!simdjson::validate_utf8(text_.data(), text_.size())) return false;
    for (;;) {
      if (!value()) return false;
      // After a value: close containers, or step to the next element.
      for (;;) {
        if (depth_ == 0) return pos_ == text_.size();
        if (pos_ >= text_.size()) return false;
        Level& level = levels_[depth_ - 1];
        const char c = text_[pos_];
        if (c == (level.object ? '}' : ']')) {
          ++pos_;
          --depth_;
          continue;
        }
        if (c != ',') return false;
        ++pos_;
        if (level.object && !key(level)) return false;
        break;
      }
    }
  }

 private:
  struct Level {
    bool object = false;
    bool first = true;
    std::string_view last_key;
  };

  // One value; a non-empty container is opened and left open after its first
  // member (run() reads the rest and closes it).
  bool value() noexcept {
    if (pos_ >= text_.size()) return false;
    const char c = text_[pos_];
    switch (c) {
      case '{':
      case '[': {
        if (depth_ >= max_depth_) return false;
        const bool object = c == '{';
        ++pos_;
        levels_[depth_++] = Level{object, true, {}};
        if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          --depth_;
          return true;
        }
        if (object && !key(levels_[depth_ - 1])) return false;
        return value();
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  bool literal(std::string_view word) noexcept {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  [[nodiscard]] std::size_t next_special(std::size_t from) const noexcept {
    return detail::next_string_special(text_, from);
  }

  // A string whose escapes are exactly those the compact writer makes.
  bool string() noexcept {
    ++pos_;  // the opening quotation mark
    for (;;) {
      const std::size_t at = next_special(pos_);
      if (at >= text_.size()) return false;
      const char c = text_[at];
      if (c == '"') {
        pos_ = at + 1;
        return true;
      }
      if (c != '\\' || !escape(at)) return false;
    }
  }

  // The escape at `at`: \" \\ \b \t \n \f \r, or \u00xx (lower-case hex) for
  // another control character.
  bool escape(std::size_t at) noexcept {
    if (at + 1 >= text_.size()) return false;
    switch (text_[at + 1]) {
      case '"':
      case '\\':
      case 'b':
      case 't':
      case 'n':
      case 'f':
      case 'r':
        pos_ = at + 2;
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    const std::string_view hex = text_.substr(at + 2, 4);
    if (hex.size() != 4 || hex[0] != '0' || hex[1] != '0') return false;
    const auto digit = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      return -1;
    };
    const int high = digit(hex[2]);
    const int low = digit(hex[3]);
    if (high < 0 || high > 1 || low < 0) return false;
    const int unit = high * 16 + low;
    if (unit == '\b' || unit == '\t' || unit == '\n' || unit == '\f' || unit == '\r') return false;
    pos_ = at + 6;
    return true;
  }

  // An object key: a string without escapes (the order is then the bytes'),
  // above the previous key, then the colon.
  bool key(Level& level) noexcept {
    if (pos_ >= text_.size() || text_[pos_] != '"') return false;
    const std::size_t start = pos_ + 1;
    const std::size_t end = next_special(start);
    if (end >= text_.size() || text_[end] != '"') return false;
    const std::string_view name = text_.substr(start, end - start);
    if (!level.first && !(level.last_key < name)) return false;
    level.first = false;
    level.last_key = name;
    pos_ = end + 1;
    if (pos_ >= text_.size() || text_[pos_] != ':') return false;
    ++pos_;
    return true;
  }

  // A number exactly as the compact writer writes the value read from it.
  bool number() noexcept {
    const std::size_t start = pos_;
    std::size_t end = start;
    while (end < text_.size() && is_number_char(text_[end])) ++end;
    const std::string_view token = text_.substr(start, end - start);
    if (token.empty()) return false;
    pos_ = end;
    const bool negative = token.front() == '-';
    const std::string_view digits = token.substr(negative ? 1 : 0);
    const bool integral =
        !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if (integral) {
      // "-0" reads as the unsigned 0; leading zeros do not read at all.
      if (digits.front() == '0' && (negative || digits.size() > 1)) return false;
      if (negative) {
        std::int64_t v = 0;
        const auto [ptr, ec] = std::from_chars(first, last, v);
        return ec == std::errc() && ptr == last;
      }
      std::uint64_t v = 0;
      const auto [ptr, ec] = std::from_chars(first, last, v);
      return ec == std::errc() && ptr == last;
    }
    double v = 0;
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
    return detail::compact_double_text(v).view() == token;
  }

  std::string_view text_;
  std::size_t max_depth_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::array<Level, kMaxDepth> levels_{};
};

}  // namespace

bool is_own_compact_text(std::string_view text, std::size_t max_depth) {
  return Check(text, max_depth).run();
}

}  // namespace vk::json
