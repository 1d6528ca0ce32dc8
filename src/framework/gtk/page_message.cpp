#include "framework/gtk/page_message.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "framework/ipc.hpp"
#include "framework/params.hpp"
#include "json/scan.hpp"

namespace vk::framework {
namespace {

// A surrogate escape of a string that has no partner (a high one not followed
// at once by a low one, or a low one after no high one): JavaScript strings
// may hold one, JSON.stringify writes it as "\uXXXX", the reader refuses it.
struct LoneSurrogate {
  std::size_t offset;  // of the reverse solidus
  std::uint32_t unit;
};

std::optional<std::uint32_t> hex4(std::string_view text, std::size_t at) {
  if (at + 4 > text.size()) return std::nullopt;
  std::uint32_t unit = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    unit <<= 4U;
    if (c >= '0' && c <= '9') {
      unit |= static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit |= static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      unit |= static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
  }
  return unit;
}

bool is_high(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The lone surrogate escapes of `text`, in order. Stops at the first escape
// that is no JSON escape: such a text is refused whatever else it holds.
std::vector<LoneSurrogate> lone_surrogates(std::string_view text) {
  std::vector<LoneSurrogate> found;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      in_string = c == '"';
      continue;
    }
    if (c == '"') {
      in_string = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= text.size()) break;
    if (text[i + 1] != 'u') {
      ++i;
      continue;
    }
    const auto unit = hex4(text, i + 2);
    if (!unit) break;
    if (is_high(*unit) && i + 7 < text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      if (const auto next = hex4(text, i + 8); next && is_low(*next)) {
        i += 11;
        continue;
      }
    }
    if (is_high(*unit) || is_low(*unit)) found.push_back({i, *unit});
    i += 5;
  }
  return found;
}

// Skips JSON white space from `at`.
std::size_t skip_space(std::string_view text, std::size_t at) {
  while (at < text.size() &&
         (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) {
    ++at;
  }
  return at;
}

// The end of the string token that starts at `at` (its opening quote).
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// The end of the value that starts at `at`. Precondition: the text reads.
std::size_t value_end(std::string_view text, std::size_t at) {
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i) - 1;
      if (depth == 0) return i + 1;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return text.size();
}

// Where the key (its string token) of the member of the object `object`
// (its text, which reads) that holds `offset` in its key or value begins and
// ends; none when no member does.
struct KeyToken {
  std::size_t begin;
  std::size_t end;
};
std::optional<KeyToken> member_at(std::string_view object, std::size_t offset) {
  std::size_t at = skip_space(object, 0);
  if (at >= object.size() || object[at] != '{') return std::nullopt;
  at = skip_space(object, at + 1);
  while (at < object.size() && object[at] == '"') {
    const std::size_t key_end = string_end(object, at);
    const std::size_t value_start = skip_space(object, skip_space(object, key_end) + 1);
    const std::size_t end = value_end(object, value_start);
    if (offset >= at && offset < end) return KeyToken{at, key_end};
    at = skip_space(object, end);
    if (at < object.size() && object[at] == ',') at = skip_space(object, at + 1);
  }
  return std::nullopt;
}

// The key whose token is text[begin, end) as the page wrote it: read as
// JSON, but each lone surrogate escape kept as its six characters ("\ud800"),
// since no character stands for it.
std::optional<std::string> key_as_written(std::string_view text, std::size_t begin, std::size_t end,
                                          const std::vector<LoneSurrogate>& lone) {
  std::string token;
  std::size_t copied = begin;
  for (const LoneSurrogate& at : lone) {
    if (at.offset < begin || at.offset >= end) continue;
    token.append(text.substr(copied, at.offset - copied));
    // An escaped reverse solidus: the escape reads as its own characters.
    token += '\\';
    copied = at.offset;
  }
  token.append(text.substr(copied, end - copied));
  auto key = json::read_json(token);
  if (!key || !key->is_string()) return std::nullopt;
  return key->get<std::string>();
}

std::string lone_surrogate_cause(std::uint32_t unit) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string cause = "invalid value: lone surrogate \\u";
  for (int shift = 12; shift >= 0; shift -= 4) cause += kDigits[(unit >> shift) & 0xFU];
  cause += ", expected a string of valid UTF-16";
  return cause;
}

// A call whose text reads but for lone surrogates, all inside one member of
// its "args" object: the refusal naming that member. None for anything else.
std::optional<std::string> refuse_lone_surrogate_argument(std::string_view text) {
  const std::vector<LoneSurrogate> lone = lone_surrogates(text);
  if (lone.empty()) return std::nullopt;
  // Each escape replaced by one of the same length, so offsets stay.
  std::string replaced(text);
  for (const LoneSurrogate& at : lone) replaced.replace(at.offset, 6, "\\ufffd");
  auto message = json::read_json(replaced);
  if (!message || !message->is_object()) return std::nullopt;
  auto command = message->find("cmd");
  if (command == message->end() || !command->is_string()) return std::nullopt;
  const auto args = json::top_level_member_text(replaced, "args");
  if (!args) return std::nullopt;
  const auto args_start = static_cast<std::size_t>(args->data() - replaced.data());
  for (const LoneSurrogate& at : lone) {
    if (at.offset < args_start || at.offset >= args_start + args->size()) return std::nullopt;
  }
  const auto token = member_at(*args, lone.front().offset - args_start);
  if (!token) return std::nullopt;
  const auto key = key_as_written(text, args_start + token->begin, args_start + token->end, lone);
  if (!key) return std::nullopt;
  // Named as the command's own readers name it: "join" of "plugin:path|join".
  const std::string& name = command->get_ref<const std::string&>();
  const auto plugin = split_plugin_key(name);
  return invalid_args_message(*key, plugin ? plugin->command : std::string_view(name),
                              lone_surrogate_cause(lone.front().unit));
}

}  // namespace

Expected<PageMessage, std::string> read_page_message(std::string_view text) {
  json::RepeatedKeys repeated;
  auto message = json::read_json(text, {.repeated_keys = &repeated});
  if (!message) {
    if (auto refused = refuse_lone_surrogate_argument(text)) return unexpected(std::move(*refused));
    return unexpected(std::string(kInvalidPageMessage));
  }
  if (!message->is_object()) return unexpected(std::string(kInvalidPageMessage));
  auto command = message->find("cmd");
  if (command == message->end() || !command->is_string()) {
    return unexpected(std::string(kInvalidPageMessage));
  }
  PageMessage read;
  read.command = command->get<std::string>();
  auto args = message->find("args");
  read.args = args != message->end() ? std::move(*args) : nlohmann::json::object();
  read.repeated_keys = json::repeated_keys_below(repeated, "/args");
  return read;
}

}  // namespace vk::framework
