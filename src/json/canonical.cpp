#include "json/canonical.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/sha256.hpp"
#include "json/compact.hpp"
#include "json/compact_style.hpp"
#include "json/number_text.hpp"
#include "json/string_scan.hpp"
#include "json/text_rules.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace vk::json {
namespace {

// Reads a key as UTF-16 code units, one at a time, without allocating.
class Utf16Units {
 public:
  explicit Utf16Units(std::string_view text) : text_(text) {}

  [[nodiscard]] bool done() const { return pending_low_ == 0 && pos_ >= text_.size(); }

  std::uint16_t next() {
    if (pending_low_ != 0) return std::exchange(pending_low_, std::uint16_t{0});
    const std::size_t start = pos_;
    const char32_t cp = detail::decode_utf8(text_, pos_);
    if (cp == detail::kInvalidUtf8) return static_cast<std::uint8_t>(text_[start]);
    if (cp < 0x10000) return static_cast<std::uint16_t>(cp);
    const char32_t v = cp - 0x10000;
    pending_low_ = static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF));
    return static_cast<std::uint16_t>(0xD800 + (v >> 10));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint16_t pending_low_ = 0;
};

using Member = std::pair<const std::string*, const Value*>;

bool utf16_less(const Member& a, const Member& b) noexcept {
  return compare_utf16_keys(*a.first, *b.first) < 0;
}

// Stable; few comparisons on the nearly ordered input that the object's own
// byte order gives.
void insertion_sort(std::span<Member> members) noexcept {
  for (std::size_t i = 1; i < members.size(); ++i) {
    Member moving = members[i];
    std::size_t j = i;
    for (; j > 0 && utf16_less(moving, members[j - 1]); --j) members[j] = members[j - 1];
    members[j] = moving;
  }
}

bool is_ascii(std::string_view key) noexcept {
  unsigned char bits = 0;
  for (const char c : key) bits |= static_cast<unsigned char>(c);
  return bits < 0x80;
}

// Members in UTF-16 code-unit order of their keys.
struct CanonicalStyle {
  static constexpr std::size_t kInsertionSortLimit = 20;

  static detail::NumberText double_text(double value) {
    return detail::canonical_double_text(value);
  }
  template <class F>
  static void for_each_member(const Value::object_t& object, F&& visit) {
    std::array<Member, kInsertionSortLimit> small;
    std::vector<Member> large;
    std::span<Member> members;
    if (object.size() <= small.size()) {
      members = std::span<Member>(small.data(), object.size());
    } else {
      large.resize(object.size());
      members = large;
    }
    // The object holds its keys in byte order, which is UTF-16 order when
    // every key is ASCII; only other objects need sorting.
    bool ascii = true;
    std::size_t n = 0;
    for (const auto& [key, member] : object) {
      ascii = ascii && is_ascii(key);
      members[n++] = Member(&key, &member);
    }
    if (!ascii) {
      if (members.size() <= kInsertionSortLimit) {
        insertion_sort(members);
      } else {
        std::stable_sort(members.begin(), members.end(), utf16_less);
      }
    }
    for (const auto& [key, member] : members) visit(*key, *member);
  }
};

// Walks the value and the text together, as the canonical writer would write
// the value, without writing it: `at` advances over what matched.
class CanonicalMatcher {
 public:
  explicit CanonicalMatcher(std::string_view text) : text_(text) {}

  bool value(const Value& v) {
    switch (v.type()) {
      case Value::value_t::string:
        return string(v.get_ref<const std::string&>());
      case Value::value_t::array: {
        if (!literal("[")) return false;
        bool first = true;
        for (const Value& element : v) {
          if (!first && !literal(",")) return false;
          first = false;
          if (!value(element)) return false;
        }
        return literal("]");
      }
      case Value::value_t::object: {
        if (!literal("{")) return false;
        bool first = true;
        bool ok = true;
        CanonicalStyle::for_each_member(
            v.get_ref<const Value::object_t&>(), [&](const std::string& key, const Value& member) {
              if (!ok) return;
              ok = (first || literal(",")) && string(key) && literal(":") && value(member);
              first = false;
            });
        return ok && literal("}");
      }
      default: {
        // Scalars are short: written, then compared.
        scratch_.clear();
        return detail::write_value<CanonicalStyle>(scratch_, v) && literal(scratch_);
      }
    }
  }

  [[nodiscard]] bool done() const { return at_ == text_.size(); }

 private:
  bool literal(std::string_view piece) {
    if (text_.substr(at_, piece.size()) != piece) return false;
    at_ += piece.size();
    return true;
  }

  // Runs that need no escape are compared whole, as append_json_string
  // copies them whole.
  bool string(std::string_view s) {
    if (!literal("\"")) return false;
    std::size_t run = 0;
    for (std::size_t i = detail::next_string_special(s, 0); i < s.size();
         i = detail::next_string_special(s, i + 1)) {
      if (!literal(s.substr(run, i - run))) return false;
      if (!literal(detail::string_escape(s[i]).view())) return false;
      run = i + 1;
    }
    return literal(s.substr(run)) && literal("\"");
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::string scratch_;
};

}  // namespace

bool canonical_text_matches(const Value& value, std::string_view text) {
  CanonicalMatcher matcher(text);
  return matcher.value(value) && matcher.done();
}

std::strong_ordering compare_utf16_keys(std::string_view a, std::string_view b) noexcept {
  Utf16Units left(a);
  Utf16Units right(b);
  while (!left.done() && !right.done()) {
    const std::uint16_t x = left.next();
    const std::uint16_t y = right.next();
    if (x != y) return x <=> y;
  }
  if (!left.done()) return std::strong_ordering::greater;
  if (!right.done()) return std::strong_ordering::less;
  return a.compare(b) <=> 0;
}

Expected<void, JsonError> append_canonical_json(std::string& out, const Value& value) {
  const std::size_t mark = out.size();
  if (!detail::write_value<CanonicalStyle>(out, value)) {
    out.resize(mark);
    return unexpected(JsonError{JsonErrorKind::NonFinite,
                                "JSON value holds a non-finite number or a non-JSON value"});
  }
  return {};
}

Expected<std::string, JsonError> to_canonical_json(const Value& value) {
  std::string out;
  if (auto written = append_canonical_json(out, value); !written) {
    return unexpected(std::move(written.error()));
  }
  return out;
}

namespace {

bool is_forbidden_key(std::string_view key) noexcept {
  return key == "__proto__" || key == "constructor" || key == "prototype";
}

// The compact and the canonical writer in one walk. Strings and integers
// are written once and copied; objects whose keys are all ASCII list their
// members in the same order in both texts. Any other object is rare: its
// canonical text is written by the canonical writer on its own.
class TwinWriter {
 public:
  // With `digest`, the canonical text is fed to it whenever the buffer
  // `canonical` holds a piece of kPieceBytes or more (and at `flush`), and
  // emptied: a large document's canonical text is never held whole.
  TwinWriter(std::string& compact, std::string& canonical, Sha256* digest = nullptr)
      : compact_(compact), canonical_(canonical), digest_(digest) {}

  static constexpr std::size_t kPieceBytes = 64 * 1024;

  void flush() {
    if (digest_ == nullptr) return;
    digest_->update(canonical_);
    canonical_.clear();
  }

  [[nodiscard]] bool forbidden() const noexcept { return forbidden_; }

  // False when a forbidden key or a non-finite number was met.
  bool both(const Value& value) {
    switch (value.type()) {
      case Value::value_t::number_float: {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return false;
        compact_ += detail::compact_double_text(d).view();
        canonical_ += detail::canonical_double_text(d).view();
        return true;
      }
      case Value::value_t::array: {
        compact_ += '[';
        canonical_ += '[';
        bool first = true;
        for (const Value& element : value) {
          if (!first) {
            compact_ += ',';
            canonical_ += ',';
          }
          first = false;
          if (!both(element)) return false;
          flush_full_piece();
        }
        compact_ += ']';
        canonical_ += ']';
        return true;
      }
      case Value::value_t::object:
        return object(value);
      default: {
        // Texts the two writers write alike.
        const std::size_t mark = compact_.size();
        if (!detail::write_value<CompactStyle>(compact_, value)) return false;
        canonical_.append(compact_, mark, std::string::npos);
        return true;
      }
    }
  }

 private:
  using CompactStyle = detail::CompactStyle;

  bool object(const Value& value) {
    const auto& members = value.get_ref<const Value::object_t&>();
    bool ascii = true;
    for (const auto& [key, member] : members) {
      if (is_forbidden_key(key)) {
        forbidden_ = true;
        return false;
      }
      ascii = ascii && is_ascii(key);
    }
    if (!ascii) {
      // The canonical order differs: each text by its own writer.
      if (!check_forbidden_keys(value)) {
        forbidden_ = true;
        return false;
      }
      return detail::write_value<CompactStyle>(compact_, value) &&
             detail::write_value<CanonicalStyle>(canonical_, value);
    }
    compact_ += '{';
    canonical_ += '{';
    bool first = true;
    for (const auto& [key, member] : members) {
      if (!first) {
        compact_ += ',';
        canonical_ += ',';
      }
      first = false;
      const std::size_t mark = compact_.size();
      detail::append_string_text(compact_, key);
      compact_ += ':';
      canonical_.append(compact_, mark, std::string::npos);
      if (!both(member)) return false;
      flush_full_piece();
    }
    compact_ += '}';
    canonical_ += '}';
    return true;
  }

  void flush_full_piece() {
    if (canonical_.size() >= kPieceBytes) flush();
  }

  std::string& compact_;
  std::string& canonical_;
  Sha256* digest_;
  bool forbidden_ = false;
};

JsonError twin_failure(bool forbidden_seen, const Value& value) {
  // A forbidden key anywhere outweighs a non-finite number met first.
  if (forbidden_seen || !check_forbidden_keys(value)) {
    return JsonError{JsonErrorKind::ForbiddenKey, "JSON object holds a forbidden key"};
  }
  return JsonError{JsonErrorKind::NonFinite,
                   "JSON value holds a non-finite number or a non-JSON value"};
}

}  // namespace

Expected<CompactAndCanonical, JsonError> to_compact_and_canonical_json(const Value& value) {
  CompactAndCanonical texts;
  TwinWriter writer(texts.compact, texts.canonical);
  if (writer.both(value)) return texts;
  return unexpected(twin_failure(writer.forbidden(), value));
}

Expected<std::string, JsonError> to_compact_json_digesting_canonical(const Value& value,
                                                                     Sha256& canonical_digest) {
  // Grown as written: a measuring walk over the tree's nodes cost more than
  // the copies of a string grown by doubling, even at the 2 MiB cap (where the
  // spare capacity is at most one more text's length).
  std::string compact;
  compact.reserve(std::size_t{64} * 1024);
  // Grows to one piece and keeps that storage from then on.
  std::string piece;
  TwinWriter writer(compact, piece, &canonical_digest);
  if (!writer.both(value)) return unexpected(twin_failure(writer.forbidden(), value));
  writer.flush();
  return compact;
}

Expected<std::string, JsonError> canonical_sha256_hex(const Value& value) {
  if (auto checked = check_forbidden_keys(value); !checked) {
    return unexpected(std::move(checked.error()));
  }
  auto text = to_canonical_json(value);
  if (!text) return unexpected(std::move(text.error()));
  return sha256_hex(*text);
}

}  // namespace vk::json
