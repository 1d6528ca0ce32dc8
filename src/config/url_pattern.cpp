/*
 * Compiles a URL pattern into one piece per URL component and tests parsed URLs against those
 * pieces. The scheme and an exact host are stored in normalized form, so matching can compare them
 * directly, while a host with "*" is only lowercased and used as a glob. An unset port stands for
 * the scheme's default, and an omitted path, query or fragment becomes "*".
 */
#include "config/url_pattern.hpp"

#include <utility>

#include "config/glob.hpp"

namespace vk::config {
namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string wildcard_if_empty(std::string_view text) {
  return text.empty() ? std::string("*") : std::string(text);
}

}  // namespace

Expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  UrlPattern pattern;
  pattern.text_ = std::string(text);
  const std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) {
    return unexpected(std::string("a URL pattern needs a scheme and a host"));
  }
  pattern.scheme_ = lower(text.substr(0, separator));
  for (char c : pattern.scheme_) {
    if (!is_scheme_char(c)) return unexpected(std::string("invalid scheme in URL pattern"));
  }
  std::string_view rest = text.substr(separator + 3);

  const std::size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) {
    return unexpected(std::string("URL patterns with user info are not supported"));
  }
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  std::string_view host = authority;
  // An IPv6 literal has colons of its own, so only a colon after the "]" starts a port: "[::1]"
  // has none, "[::1]:8080" has 8080.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    const std::string_view port = authority.substr(colon + 1);
    if (port == "*") {
      pattern.any_port_ = true;
    } else if (!port.empty()) {
      std::uint32_t value = 0;
      for (char c : port) {
        // Testing the range before each multiplication keeps `value` at 655359 or below, so a long
        // run of digits cannot wrap around. The last digit is covered by the test after the loop.
        if (c < '0' || c > '9' || value > 65535) {
          return unexpected(std::string("invalid port in URL pattern"));
        }
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
      }
      if (value > 65535) return unexpected(std::string("invalid port in URL pattern"));
      if (default_port(pattern.scheme_) != value) pattern.port_ = static_cast<std::uint16_t>(value);
    }
  }
  if (host.empty()) return unexpected(std::string("a URL pattern needs a host"));
  if (host.find('*') != std::string_view::npos) {
    pattern.host_glob_ = true;
    pattern.host_ = lower(host);
  } else {
    // The host in the form parsed URLs carry it ("API.Example" as
    // "api.example", "0x7f.1" as "127.0.0.1").
    auto parsed = parse_url(pattern.scheme_ + "://" + std::string(host) + "/");
    // Parsing may succeed and still yield no host; that case is refused too, with "none" as the
    // reason.
    if (!parsed || !parsed->host) {
      return unexpected("invalid host in URL pattern: " +
                        (parsed ? std::string("none") : parsed.error()));
    }
    pattern.host_ = *parsed->host;
  }

  // The fragment is cut off before looking for "?", because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has no query.
  const std::size_t hash = rest.find('#');
  const std::string_view fragment =
      hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
  rest = rest.substr(0, hash);
  const std::size_t question = rest.find('?');
  const std::string_view query =
      question == std::string_view::npos ? std::string_view() : rest.substr(question + 1);
  const std::string_view path = rest.substr(0, question);
  pattern.path_ = path == "/" ? std::string("*") : wildcard_if_empty(path);
  pattern.query_ = wildcard_if_empty(query);
  pattern.fragment_ = wildcard_if_empty(fragment);
  return pattern;
}

bool UrlPattern::matches(const Url& url) const {
  if (url.scheme != scheme_ || url.has_credentials() || !url.host) return false;
  if (host_glob_ ? !glob_matches(host_, *url.host) : *url.host != host_) return false;
  if (!any_port_ && url.port != port_) return false;
  // An absent query or fragment is matched as empty text, which "*" accepts but a pattern such as
  // "x=1" does not.
  return glob_matches(path_, url.path) && glob_matches(query_, url.query.value_or("")) &&
         glob_matches(fragment_, url.fragment.value_or(""));
}

}  // namespace vk::config
