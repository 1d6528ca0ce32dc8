/*
 * Turns a request path into the bytes and media type of one stored asset. serve_asset_request
 * cleans the path, builds a short list of candidate keys and asks the table for them in order. The
 * key that answers, not the path that was asked for, then decides the media type. The key
 * predicates and media_type_for share one extension parser and one case-folding comparison, so
 * they agree on what a key's extension is. No state is kept between calls.
 */
#include "config/asset_serving.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

namespace vk::config {
namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

struct MediaType {
  std::string_view extension;
  std::string_view type;
};

// Scanned from the top, first match wins. Extensions must be written in lower case, because
// equals_nocase folds the key's side alone.
constexpr std::array kMediaTypes{
    MediaType{"html", "text/html; charset=utf-8"},
    MediaType{"htm", "text/html; charset=utf-8"},
    MediaType{"js", "text/javascript; charset=utf-8"},
    MediaType{"mjs", "text/javascript; charset=utf-8"},
    MediaType{"css", "text/css; charset=utf-8"},
    MediaType{"json", "application/json"},
    MediaType{"map", "application/json"},
    MediaType{"txt", "text/plain; charset=utf-8"},
    MediaType{"md", "text/markdown; charset=utf-8"},
    MediaType{"xml", "application/xml"},
    MediaType{"wasm", "application/wasm"},
    MediaType{"png", "image/png"},
    MediaType{"jpg", "image/jpeg"},
    MediaType{"jpeg", "image/jpeg"},
    MediaType{"gif", "image/gif"},
    MediaType{"webp", "image/webp"},
    MediaType{"avif", "image/avif"},
    MediaType{"svg", "image/svg+xml"},
    MediaType{"ico", "image/x-icon"},
    MediaType{"ttf", "font/ttf"},
    MediaType{"otf", "font/otf"},
    MediaType{"woff", "font/woff"},
    MediaType{"woff2", "font/woff2"},
    MediaType{"mp3", "audio/mpeg"},
    MediaType{"wav", "audio/wav"},
    MediaType{"ogg", "audio/ogg"},
    MediaType{"mp4", "video/mp4"},
    MediaType{"webm", "video/webm"},
    MediaType{"pdf", "application/pdf"},
    MediaType{"gz", "application/gzip"},
};

// The extension of the key's last component, or nothing.
std::string_view extension_of(std::string_view key) noexcept {
  // Cutting at the last "/" first keeps a dot in a folder name from counting: "/v1.2/readme" has
  // no extension, while "/a/b.tar.gz" gives "gz".
  const std::size_t slash = key.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The four-iterator std::equal also compares lengths, so "htm" does not match "html".
bool equals_nocase(std::string_view text, std::string_view lower_word) noexcept {
  return std::equal(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                    [](char a, char b) { return ascii_lower(a) == b; });
}

}  // namespace

bool is_page_key(std::string_view key) noexcept {
  const std::string_view extension = extension_of(key);
  return equals_nocase(extension, "html") || equals_nocase(extension, "htm");
}

bool is_scripted_document_key(std::string_view key) noexcept {
  if (is_page_key(key)) return true;
  // Compares whole type strings from kMediaTypes, so adding a charset parameter to the svg or xml
  // entry there would make this return false.
  const std::string_view type = media_type_for(key);
  return type == "image/svg+xml" || type == "application/xml";
}

bool is_script_key(std::string_view key) noexcept {
  const std::string_view extension = extension_of(key);
  return equals_nocase(extension, "js") || equals_nocase(extension, "mjs");
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two more characters after the "%", so the last "%" of "100%" is copied as it stands.
    // "%2F" gives 2 * 16 + 15 = 47, which is "/". Output is not scanned again: "%2541" becomes
    // "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::string_view media_type_for(std::string_view key) noexcept {
  const std::string_view extension = extension_of(key);
  for (const MediaType& media : kMediaTypes) {
    if (equals_nocase(extension, media.extension)) return media.type;
  }
  return "application/octet-stream";
}

Expected<ServedAsset, std::string> serve_asset_request(const AssetTable& table,
                                                       std::string_view url_path) {
  // The cut comes before decoding, so an encoded "%3F" ends up as a "?" inside the path instead of
  // starting a query. With neither mark present, end is npos and substr takes the whole path.
  const std::size_t end = url_path.find_first_of("?#");
  std::string path = percent_decode(url_path.substr(0, end));
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "index.html";

  const std::array<std::string, 4> candidates{"/" + path, "/" + path + ".html",
                                              "/" + path + "/index.html", "/index.html"};
  // A damaged entry yields no body just like an absent one, so the search moves on to the next
  // key. A request for a missing "/app.js" can thus be answered by "/index.html", with that page's
  // media type.
  for (const std::string& key : candidates) {
    std::optional<std::vector<std::uint8_t>> body = table.get(key);
    if (!body) continue;
    const std::string_view media_type = media_type_for(key);
    return ServedAsset{key, std::move(*body), media_type};
  }
  return unexpected("asset not found: " + path);
}

}  // namespace vk::config
