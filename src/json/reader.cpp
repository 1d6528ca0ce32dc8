#include "json/reader.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/compact.hpp"
#include "json/compact_check.hpp"
#include "json/number_text.hpp"

namespace vk::json {
namespace {

// Builds the tree as the tokenizer reports it. nlohmann's parser drives this
// without recursion, so refusing an opening bracket here stops a deep input
// before it costs more than `max_depth` levels of tree.
class TreeBuilder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit TreeBuilder(const ReadOptions& options)
      : max_depth_(std::min(options.max_depth, kMaxDepth)),
        reject_duplicates_(options.reject_duplicate_keys),
        reject_top_level_duplicates_(options.reject_duplicate_top_level_keys),
        repeated_keys_(options.repeated_keys) {}

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  // The tokenizer reads "-0" as a signed zero; this system holds it unsigned.
  bool number_integer(number_integer_t v) {
    return v < 0 ? put(Value(v)) : put(Value(static_cast<number_unsigned_t>(v)));
  }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t& /*text*/) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& /*v*/) { return fail(JsonErrorKind::Syntax, "binary values are not JSON"); }

  bool start_object(std::size_t /*size*/) { return open(Value::object()); }
  bool key(string_t& k) {
    Value& object = *stack_.back();
    const bool refuse = reject_duplicates_ || (reject_top_level_duplicates_ && stack_.size() == 1);
    if (refuse && object.contains(k)) {
      return fail(JsonErrorKind::DuplicateKey, "duplicate field `" + k + "`");
    }
    if (repeated_keys_ != nullptr) mark_repeat(object, k);
    pending_ = &object[k];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    if (repeated_keys_ != nullptr) levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*size*/) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    if (repeated_keys_ != nullptr) levels_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) {
    if (!error_) {
      // nlohmann's text starts with "[json.exception.parse_error.101] "; keep
      // only its description.
      std::string detail = ex.what();
      if (const auto cut = detail.find("] "); cut != std::string::npos) detail.erase(0, cut + 2);
      error_ = JsonError{JsonErrorKind::Syntax,
                         "invalid JSON at byte " + std::to_string(position) + ": " + detail};
    }
    return false;
  }

  [[nodiscard]] bool failed() const { return error_.has_value(); }
  [[nodiscard]] JsonError take_error() { return std::move(*error_); }
  [[nodiscard]] Value take_root() { return std::move(root_); }

 private:
  bool open(Value container) {
    if (stack_.size() >= max_depth_) {
      return fail(JsonErrorKind::TooDeep,
                  "JSON nested deeper than " + std::to_string(max_depth_) + " levels");
    }
    Value* slot = place(std::move(container));
    stack_.push_back(slot);
    if (repeated_keys_ != nullptr) levels_.emplace_back();
    return true;
  }

  // Records the object on top of the stack the first time one of its keys
  // comes again. Its pointer is only spelled out then: each open object
  // keeps the key it is reading, each open array its last element.
  void mark_repeat(const Value& object, const string_t& k) {
    Level& level = levels_.back();
    if (!level.marked && object.contains(k)) {
      level.marked = true;
      std::string pointer;
      for (std::size_t i = 0; i + 1 < stack_.size(); ++i) {
        if (stack_[i]->is_array()) {
          pointer += '/';
          pointer += std::to_string(stack_[i]->size() - 1);
        } else {
          append_pointer_token(pointer, levels_[i].key);
        }
      }
      repeated_keys_->push_back(RepeatedKey{std::move(pointer), k});
    }
    level.key = k;
  }

  bool put(Value v) {
    place(std::move(v));
    return true;
  }

  Value* place(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *pending_ = std::move(v);
    return pending_;
  }

  bool fail(JsonErrorKind kind, std::string message) {
    if (!error_) error_ = JsonError{kind, std::move(message)};
    return false;
  }

  // Per open container, while repeats are being recorded.
  struct Level {
    std::string key;  // the member being read, for an object
    bool marked = false;
  };

  std::size_t max_depth_;
  bool reject_duplicates_;
  bool reject_top_level_duplicates_;
  RepeatedKeys* repeated_keys_;
  std::vector<Level> levels_;
  Value root_;
  std::vector<Value*> stack_;
  Value* pending_ = nullptr;
  std::optional<JsonError> error_;
};

// Writes compact text as the tokenizer reports the value; refuses what the
// tree reader would refuse, and keys out of compact order. `Out` is
// std::string or SecretText, and holds the keys it compares as well.
template <class Out>
class CompactTextWriter {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  explicit CompactTextWriter(Out& out) : out_(out) {}

  bool null() { return literal("null"); }
  bool boolean(bool v) { return literal(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) {
    separate();
    out_ += v < 0 ? detail::signed_text(v).view()
                  : detail::unsigned_text(static_cast<number_unsigned_t>(v)).view();
    return true;
  }
  bool number_unsigned(number_unsigned_t v) {
    separate();
    out_ += detail::unsigned_text(v).view();
    return true;
  }
  bool number_float(number_float_t v, const string_t& /*text*/) {
    if (!std::isfinite(v)) return false;
    separate();
    out_ += detail::compact_double_text(v).view();
    return true;
  }
  bool string(string_t& v) {
    separate();
    append_json_string(out_, v);
    return true;
  }
  bool binary(binary_t& /*v*/) { return false; }

  bool start_object(std::size_t /*size*/) { return open('{', true); }
  bool key(string_t& k) {
    Level& level = levels_.back();
    if (!level.first) {
      if (!(std::string_view(level.last_key.data(), level.last_key.size()) < k)) return false;
      out_ += ',';
    }
    level.first = false;
    level.last_key.resize(0);
    level.last_key.append(k.data(), k.size());
    append_json_string(out_, k);
    out_ += ':';
    return true;
  }
  bool end_object() { return close('}'); }
  bool start_array(std::size_t /*size*/) { return open('[', false); }
  bool end_array() { return close(']'); }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& /*ex*/) {
    return false;
  }

 private:
  struct Level {
    bool object;
    bool first = true;
    Out last_key;
  };

  // The comma before an array element; an object member's comes with its key.
  void separate() {
    if (levels_.empty() || levels_.back().object) return;
    if (!levels_.back().first) out_ += ',';
    levels_.back().first = false;
  }
  bool literal(const char* text) {
    separate();
    out_ += text;
    return true;
  }
  bool open(char bracket, bool object) {
    if (levels_.size() >= kMaxDepth) return false;
    separate();
    out_ += bracket;
    levels_.push_back(Level{object, true, Out()});
    return true;
  }
  bool close(char bracket) {
    levels_.pop_back();
    out_ += bracket;
    return true;
  }

  Out& out_;
  std::vector<Level> levels_;
};

// What the tokenizer would let through although it is no JSON: a leading
// byte-order mark, which it skips, and a NUL byte, which it takes for the end
// of the input (so "{}\0garbage" would read as "{}"). A NUL inside a string
// is refused as an unescaped control character either way; checking the whole
// text first gives every reader one answer.
std::optional<JsonError> refuse_before_tokenizing(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return JsonError{JsonErrorKind::Syntax, "invalid JSON at byte 0: byte-order mark"};
  }
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    return JsonError{JsonErrorKind::Syntax,
                     "invalid JSON at byte " + std::to_string(nul) + ": NUL byte"};
  }
  return std::nullopt;
}

}  // namespace

Expected<Value, JsonError> read_json(std::string_view text, const ReadOptions& options) {
  if (auto refused = refuse_before_tokenizing(text)) return unexpected(std::move(*refused));
  TreeBuilder builder(options);
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception& ex) {
    // Only the tokenizer's own errors say something about the text; anything
    // else (std::bad_alloc above all) is a failure of this process and goes
    // to the caller as it is.
    return unexpected(
        JsonError{JsonErrorKind::Syntax, std::string("JSON could not be read: ") + ex.what()});
  }
  if (builder.failed()) return unexpected(builder.take_error());
  if (!ok) return unexpected(JsonError{JsonErrorKind::Syntax, "invalid JSON"});
  return builder.take_root();
}

Expected<Value, JsonError> parse_stored_json(std::string_view text) { return read_json(text); }

void append_pointer_token(std::string& pointer, std::string_view key) {
  pointer += '/';
  for (const char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
}

RepeatedKeys repeated_keys_below(const RepeatedKeys& keys, std::string_view pointer) {
  RepeatedKeys below;
  for (const RepeatedKey& mark : keys) {
    const std::string_view at = mark.pointer;
    if (!at.starts_with(pointer)) continue;
    const std::string_view rest = at.substr(pointer.size());
    if (!rest.empty() && rest.front() != '/') continue;
    below.push_back(RepeatedKey{std::string(rest), mark.key});
  }
  return below;
}

namespace {

template <class Out>
bool write_stored_compact_text(std::string_view text, Out& out) {
  // A text this system wrote is usually compact already: one quick pass then
  // stands for the tokenizer, which reads a character at a time.
  if (is_own_compact_text(text)) {
    out.reserve(text.size());
    out.append(text.data(), text.size());
    return true;
  }
  if (refuse_before_tokenizing(text)) return false;
  out.reserve(text.size());
  CompactTextWriter<Out> writer(out);
  try {
    return Value::sax_parse(text, &writer, nlohmann::json::input_format_t::json,
                            /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    // Only the tokenizer's own errors are verdicts on the text; running out
    // of memory is not.
    return false;
  }
}

}  // namespace

std::optional<std::string> stored_json_compact_text(std::string_view text) {
  std::string out;
  if (!write_stored_compact_text(text, out)) return std::nullopt;
  return out;
}

std::optional<SecretText> stored_json_compact_secret_text(std::string_view text) {
  SecretText out;
  if (!write_stored_compact_text(text, out)) return std::nullopt;
  return out;
}

}  // namespace vk::json
