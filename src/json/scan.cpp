/*
 * Finds the members of the outermost object in a JSON text and returns their raw text, without
 * building a tree. One Scanner moves forward over the input while a loop takes key, colon, value
 * and comma in turn, skipping each value whole. The views returned point into the caller's text
 * and are valid only as long as it is. This is no validation: a scan that cannot go on returns
 * what it has found so far.
 */
#include "json/scan.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace vk::json {
namespace {

// A cursor that only moves forward. A read that returns false may already have advanced, so it
// cannot be retried from the same place.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }
  [[nodiscard]] std::size_t pos() const { return pos_; }

  // Reads a string token (opening quote at pos) and decodes it into `out`.
  bool read_string(std::string& out) {
    // Decoded characters are appended without clearing `out`, so callers pass an empty string.
    if (!take('"')) return false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && pos_ + 1 < text_.size() && text_[pos_] == '\\' &&
              text_[pos_ + 1] == 'u') {
            pos_ += 2;
            std::uint32_t low = 0;
            if (!hex4(low)) return false;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          vk::append_utf8(out, static_cast<char32_t>(unit));
          break;
        }
        default:
          out.push_back(e);
          break;  // '"', '\\', '/'
      }
    }
    return false;
  }

  // Skips one value of any kind.
  bool skip_value() {
    if (at_end()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      std::string ignored;
      return read_string(ignored);
    }
    if (c == '{' || c == '[') {
      std::size_t depth = 0;
      while (pos_ < text_.size()) {
        const char d = text_[pos_];
        // Strings are read whole so that a bracket inside one is not counted: in {"a":"]"} the
        // quoted ] leaves the depth at 1.
        if (d == '"') {
          std::string ignored;
          if (!read_string(ignored)) return false;
          continue;
        }
        ++pos_;
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') {
          // For [{"a":1},2] the depth goes 1, 2, 1, 0. The value starts with an opening bracket,
          // so the depth is at least 1 before this decrement.
          if (--depth == 0) return true;
        }
      }
      return false;
    }
    // A number or literal runs up to the next delimiter or the end of the text; its characters are
    // not checked.
    while (pos_ < text_.size()) {
      const char d = text_[pos_];
      if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') {
        break;
      }
      ++pos_;
    }
    return true;
  }

 private:
  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[pos_++];
      // Each digit shifts the earlier ones up four bits: "00e9" goes 0, 0, 0xE, 0xE9.
      out <<= 4;
      if (h >= '0' && h <= '9') {
        out |= static_cast<std::uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        out |= static_cast<std::uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        out |= static_cast<std::uint32_t>(h - 'A' + 10);
      } else {
        return false;
      }
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> top_level_member_text(std::string_view object_text,
                                                      std::string_view key) {
  Scanner scan(object_text);
  scan.skip_space();
  if (!scan.take('{')) return std::nullopt;
  std::optional<std::string_view> found;
  for (;;) {
    scan.skip_space();
    // The closing brace is met here for an empty object; after a last member, the missing comma
    // below ends the loop.
    if (scan.take('}') || scan.at_end()) return found;
    std::string name;
    if (!scan.read_string(name)) return found;
    scan.skip_space();
    if (!scan.take(':')) return found;
    scan.skip_space();
    const std::size_t start = scan.pos();
    if (!scan.skip_value()) return found;
    if (name == key) found = object_text.substr(start, scan.pos() - start);
    scan.skip_space();
    if (!scan.take(',')) return found;
  }
}

std::vector<MemberText> top_level_members(std::string_view object_text) {
  std::vector<MemberText> members;
  Scanner scan(object_text);
  scan.skip_space();
  if (!scan.take('{')) return members;
  for (;;) {
    scan.skip_space();
    if (scan.at_end() || object_text[scan.pos()] != '"') return members;
    const std::size_t key_start = scan.pos();
    MemberText member;
    if (!scan.read_string(member.key)) return members;
    member.key_text = object_text.substr(key_start, scan.pos() - key_start);
    scan.skip_space();
    if (!scan.take(':')) return members;
    scan.skip_space();
    const std::size_t value_start = scan.pos();
    if (!scan.skip_value()) return members;
    // In {"a": 12} the value starts at 6 and the scan stops at 8, giving 12; the key text is "a"
    // with its quotes.
    member.value_text = object_text.substr(value_start, scan.pos() - value_start);
    // Repeated keys are kept as separate entries, in text order.
    members.push_back(std::move(member));
    scan.skip_space();
    if (!scan.take(',')) return members;
  }
}

}  // namespace vk::json
