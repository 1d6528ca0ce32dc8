#include "inline_scripts.hpp"

#include <array>
#include <optional>

namespace vk::assetgen {
namespace {

char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f'; }

bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view word) noexcept {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (lower(text[at + i]) != word[i]) return false;
  }
  return true;
}

struct Tag {
  std::string name;      // lower-case
  bool has_src = false;  // a "src" attribute, in any case
  std::size_t end = 0;   // just past the closing ">"
};

// Reads the tag whose name starts at `at` (just past "<" or "</"). Nothing
// when the page ends inside the tag, which then never becomes a tag.
std::optional<Tag> read_tag(std::string_view page, std::size_t at) {
  Tag tag;
  std::size_t i = at;
  while (i < page.size() && !is_space(page[i]) && page[i] != '/' && page[i] != '>') {
    tag.name.push_back(lower(page[i++]));
  }
  for (;;) {
    while (i < page.size() && (is_space(page[i]) || page[i] == '/')) ++i;
    if (i >= page.size()) return std::nullopt;
    if (page[i] == '>') {
      tag.end = i + 1;
      return tag;
    }
    // Attribute name: its first character may be anything but the above.
    const std::size_t name_start = i++;
    while (i < page.size() && !is_space(page[i]) && page[i] != '/' && page[i] != '>' &&
           page[i] != '=') {
      ++i;
    }
    const std::string_view name = page.substr(name_start, i - name_start);
    if (name.size() == 3 && starts_with_nocase(name, 0, "src")) tag.has_src = true;
    while (i < page.size() && is_space(page[i])) ++i;
    if (i >= page.size()) return std::nullopt;
    if (page[i] != '=') continue;
    ++i;
    while (i < page.size() && is_space(page[i])) ++i;
    if (i >= page.size()) return std::nullopt;
    if (page[i] == '"' || page[i] == '\'') {
      const std::size_t close = page.find(page[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else {
      while (i < page.size() && !is_space(page[i]) && page[i] != '>') ++i;
    }
  }
}

// Where the raw text that began at `from` ends: the "<" of the next
// "</name" followed by white space, "/", ">" or the end; the page's end when
// there is none.
std::size_t raw_text_end(std::string_view page, std::size_t from, std::string_view name) {
  for (std::size_t i = page.find("</", from); i != std::string_view::npos;
       i = page.find("</", i + 1)) {
    if (!starts_with_nocase(page, i + 2, name)) continue;
    const std::size_t after = i + 2 + name.size();
    if (after == page.size() || is_space(page[after]) || page[after] == '/' || page[after] == '>') {
      return i;
    }
  }
  return page.size();
}

constexpr std::array<std::string_view, 4> kRawTextElements{"style", "textarea", "title", "xmp"};

}  // namespace

std::string normalize_newlines(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  for (std::size_t i = 0; i < html.size(); ++i) {
    if (html[i] != '\r') {
      out.push_back(html[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < html.size() && html[i + 1] == '\n') ++i;
  }
  return out;
}

std::vector<std::string> inline_scripts(std::string_view html) {
  const std::string page = normalize_newlines(html);
  std::vector<std::string> scripts;
  std::size_t i = 0;
  while ((i = page.find('<', i)) != std::string::npos) {
    if (page.compare(i, 4, "<!--") == 0) {
      // "<!-->" and "<!--->" are whole (empty) comments.
      std::size_t body = i + 4;
      if (page.compare(body, 1, ">") == 0) {
        i = body + 1;
        continue;
      }
      if (page.compare(body, 2, "->") == 0) {
        i = body + 2;
        continue;
      }
      const std::size_t close = page.find("-->", body);
      if (close == std::string::npos) break;
      i = close + 3;
      continue;
    }
    const bool end_tag = i + 1 < page.size() && page[i + 1] == '/';
    const std::size_t name_at = i + (end_tag ? 2 : 1);
    if (name_at < page.size() && is_alpha(page[name_at])) {
      const std::optional<Tag> tag = read_tag(page, name_at);
      if (!tag) break;
      i = tag->end;
      if (end_tag) continue;
      if (tag->name == "script") {
        const std::size_t close = raw_text_end(page, i, "script");
        if (!tag->has_src) scripts.push_back(page.substr(i, close - i));
        i = close;
        continue;
      }
      for (const std::string_view raw : kRawTextElements) {
        if (tag->name == raw) {
          i = raw_text_end(page, i, raw);
          break;
        }
      }
      continue;
    }
    if (i + 1 < page.size() && (page[i + 1] == '!' || page[i + 1] == '?' || end_tag)) {
      // A doctype, a markup declaration or a malformed end tag: skipped to
      // its ">" like a comment.
      const std::size_t close = page.find('>', i + 1);
      if (close == std::string::npos) break;
      i = close + 1;
      continue;
    }
    ++i;
  }
  return scripts;
}

}  // namespace vk::assetgen
