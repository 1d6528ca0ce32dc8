/*
 * Turns a string into a normalised Url, or an error message, and writes a Url back as text.
 * parse_url cleans the input, reads the scheme and hands the rest to parse_file, parse_relative or
 * parse_from_authority, or reads it as a bare path. These fill a Parts value, which finish turns
 * into the Url by joining the path segments. Escaping happens while the components are stored, so
 * href only puts them together. The scheme must be settled before any host, path or query is read,
 * because it decides which slashes, host rules and encode sets apply.
 */
#include "common/url.hpp"

#include <array>
#include <cstddef>
#include <utility>
#include <vector>

// Covered as the standard does it: leading and trailing C0 controls and
// spaces trimmed, tabs and line breaks removed; the scheme lower-cased; the
// special schemes (http, https, ws, wss, ftp, file) with their default ports,
// back-slashes read as slashes and any number of slashes before the host;
// user info; hosts percent-decoded and lower-cased, IPv4 hosts in every form
// the standard reads ("0x7f.1", "2130706433"), IPv6 hosts in compressed form,
// opaque hosts of other schemes; "." and ".." segments, percent-encoded ones
// included; opaque paths ("mailto:", "tel:", "data:"); relative references
// against a base; percent-encoding of path, query, fragment and user info with
// the standard's sets.

namespace vk {
namespace {

using Failure = tl::unexpected<std::string>;

Failure fail(std::string_view message) { return Failure(std::string(message)); }

constexpr std::string_view kSpecialSchemes[] = {"ftp", "file", "http", "https", "ws", "wss"};

// An exact comparison: the caller must have lower-cased the scheme, as parse_url does.
bool is_special_scheme(std::string_view scheme) {
  for (std::string_view special : kSpecialSchemes) {
    if (scheme == special) return true;
  }
  return false;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// Expects a character that is_hex accepts: 'F' gives 'f' - 'a' + 10 = 15, while anything else
// gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return to_lower(c) - 'a' + 10;
}

// A path separator: "/", and for the special schemes also "\".
bool is_slash(char c, bool special) { return c == '/' || (special && c == '\\'); }

// The standard's percent-encode sets; each holds the C0 controls and every
// byte above 0x7E (so every byte of a non-ASCII character).
enum class EncodeSet { C0, Fragment, Query, SpecialQuery, Path, Userinfo };

bool in_query_set(char c) { return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool in_path_set(char c) { return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }

// Control and high bytes are tested before the switch because the sets share them, so the C0 case
// has nothing to add. '%' is in none of the sets, which leaves escapes already present in the
// input as they are.
bool in_set(unsigned char byte, EncodeSet set) {
  if (byte < 0x20 || byte > 0x7E) return true;
  const char c = static_cast<char>(byte);
  switch (set) {
    case EncodeSet::C0:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return in_query_set(c);
    case EncodeSet::SpecialQuery:
      return in_query_set(c) || c == '\'';
    case EncodeSet::Path:
      return in_path_set(c);
    case EncodeSet::Userinfo:
      // The range from '[' to '^' covers four ASCII characters: '[', '\', ']' and '^'.
      return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= '^') || c == '|';
  }
  return true;
}

void append_encoded(std::string& out, std::string_view text, EncodeSet set) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (char c : text) {
    // Unsigned, so that the shift below gives 0 to 15 for high bytes too: 0xE9 becomes "%E9".
    const auto byte = static_cast<unsigned char>(c);
    if (in_set(byte, set)) {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    } else {
      out.push_back(c);
    }
  }
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  out.reserve(text.size());
  append_encoded(out, text, set);
  return out;
}

// Decodes once and does not look at its own output again: "%2541" gives "%41". A '%' without two
// hexadecimal digits after it is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Trims C0 controls and spaces at both ends and drops every tab and line
// break, as the standard does before anything else.
std::string preprocess(std::string_view input) {
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (char c : input.substr(begin, end - begin)) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// --- Hosts ---

using Ipv6 = std::array<std::uint16_t, 8>;

// Here `piece` is the next of the eight pieces to fill, and `compress` is empty until "::" is
// seen. Pieces are first stored from left to right; those after "::" move to the end once their
// number is known.
Expected<Ipv6, std::string> parse_ipv6(std::string_view input) {
  const Failure invalid = fail("invalid IPv6 address");
  Ipv6 address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  // Returns -1 past the end; going through unsigned char keeps a byte 0xFF from looking like that.
  const auto peek = [&](std::size_t offset = 0) -> int {
    return at + offset < input.size() ? static_cast<unsigned char>(input[at + offset]) : -1;
  };
  if (peek() == ':') {
    if (peek(1) != ':') return invalid;
    at += 2;
    // The "::" counts as one zero piece, so this is the index of the first piece after it.
    compress = ++piece;
  }
  while (peek() != -1) {
    if (piece == 8) return invalid;
    // The piece before has consumed its own colon, so another one here completes "::". A second
    // "::" would leave the number of zeros in each undecided.
    if (peek() == ':') {
      if (compress) return invalid;
      ++at;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && peek() != -1 && is_hex(static_cast<char>(peek()))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(peek())));
      ++at;
      ++length;
    }
    if (peek() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return invalid;
      // The digits just read as hexadecimal are really the first decimal number, so they are read
      // again.
      at -= length;
      int numbers_seen = 0;
      while (peek() != -1) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (peek() != '.' || numbers_seen >= 4) return invalid;
          ++at;
        }
        if (peek() == -1 || !is_digit(static_cast<char>(peek()))) return invalid;
        while (peek() != -1 && is_digit(static_cast<char>(peek()))) {
          const auto digit = static_cast<unsigned>(peek() - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            // A digit after a leading zero: "01" is refused here, while parse_ipv4 reads it as
            // octal.
            return invalid;
          } else {
            *part = *part * 10 + digit;
          }
          if (*part > 255) return invalid;
          ++at;
        }
        // Two numbers share a piece, the first in the high byte: 1 and 2 give 1 * 0x100 + 2 =
        // 0x0102. The piece is complete after the second and the fourth number.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return invalid;
      break;
    }
    if (peek() == ':') {
      ++at;
      // A single colon at the end has no piece after it.
      if (peek() == -1) return invalid;
    } else if (peek() != -1) {
      return invalid;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // For "::1", piece is 2 and compress is 1, so one piece moves: address[1] swaps with
    // address[7] and leaves a zero behind. Working from the last piece down keeps their order.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return invalid;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of at least two zero pieces is written "::".
  std::size_t best_start = 8;
  // When no run beats this initial length, the start stays 8, an index the writing loop never
  // reaches.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // The piece before has already written one colon, so only a run at the very start needs
      // both: 1, six zeros and 2 give "1:", ":" and "2".
      out += i == 0 ? "::" : ":";
      // The loop's own increment takes the last step of the run.
      i += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0x0F;
      // Skips leading zeros but keeps the last digit, so 0x00a0 gives "a0" and 0 gives "0".
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// One part of an IPv4 address: decimal, octal after a leading "0", or
// hexadecimal after "0x". Values above 2^32 are clamped: they fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" has no digits left at this point and gives 0.
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit = 0;
    if (radix == 16 && is_hex(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Stops growing past 2^33, so a long number cannot wrap around to a small, acceptable one. The
    // remaining digits are still checked.
    value = value > (std::uint64_t{1} << 33) ? value : value * radix + digit;
  }
  return value;
}

// The result has at least one part, so callers may use back(): "" gives one empty part, and "1."
// gives "1" and "".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (last.empty()) return false;
  bool digits = true;
  for (char c : last) digits = digits && is_digit(c);
  return digits || parse_ipv4_number(last).has_value();
}

Expected<std::string, std::string> parse_ipv4(std::string_view domain) {
  const Failure invalid = fail("invalid IPv4 address");
  auto parts = split_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return invalid;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  const std::size_t n = numbers.size();
  // The last of n parts fills the 5 - n bytes the others leave. In "127.1" it must be below 2^24,
  // and 127 << 24 plus 1 gives 127.0.0.1.
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return invalid;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Applied after percent-decoding, so a '%' found here comes from a malformed escape or from "%25".
bool is_forbidden_domain_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return is_forbidden_host_char(c) || byte < 0x20 || byte == 0x7F || c == '%';
}

// Expects user info and port to be cut off already. A special host is decoded before it is
// checked, so "%2F" is refused just like "/". Hosts of other schemes are not decoded, keep their
// case and may be empty.
Expected<std::string, std::string> parse_host(std::string_view text, bool special) {
  if (!text.empty() && text.front() == '[') {
    if (text.back() != ']' || text.size() < 2) return fail("invalid IPv6 address");
    auto address = parse_ipv6(text.substr(1, text.size() - 2));
    if (!address) return tl::unexpected(std::move(address.error()));
    return serialize_ipv6(*address);
  }
  if (!special) {
    for (char c : text) {
      if (is_forbidden_host_char(c)) return fail("invalid host character");
    }
    return encoded(text, EncodeSet::C0);
  }
  std::string domain = percent_decode(text);
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII domains are not supported");
    if (is_forbidden_domain_char(c)) return fail("invalid domain character");
    c = to_lower(c);
  }
  if (domain.empty()) return fail("empty host");
  // Needs the decoded text: "%3127.1" is the address 127.0.0.1.
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- Paths ---

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

// append_encoded leaves '%' alone, so an encoded dot still reads "%2e" or "%2E" here and has to be
// matched in that form.
bool is_single_dot(std::string_view segment) {
  return segment == "." || equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || equals_ignoring_case(segment, ".%2e") ||
         equals_ignoring_case(segment, "%2e.") || equals_ignoring_case(segment, "%2e%2e");
}

// A Windows drive letter ("C:", "c|"), or a segment that starts like one:
// browsers disagree on those, so they are refused as well.
bool starts_like_drive_letter(std::string_view segment) {
  return segment.size() >= 2 && is_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

// The path state: appends the segments of `text` (already without the
// separator that starts it) to `segments`, resolving "." and "..".
void parse_path(std::string_view text, bool special, std::vector<std::string>& segments) {
  std::string buffer;
  // Runs one step past the text so that the last segment is closed like the others. An empty text
  // therefore adds one empty segment.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (end || is_slash(text[i], special)) {
      if (is_double_dot(buffer)) {
        // At the root there is nothing to drop, and ".." has no effect.
        if (!segments.empty()) segments.pop_back();
        // The empty segment keeps the trailing slash when a path ends in a dot segment: "a/b/.."
        // leaves "a" and "", which finish writes as "/a/".
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      // Also brings the string back to a known state after the move above.
      buffer.clear();
    } else {
      append_encoded(buffer, text.substr(i, 1), EncodeSet::Path);
    }
  }
}

// The reverse of the joining in finish: "/a/b/" gives "a", "b" and "". The first character is
// dropped unchecked, so a path that is not opaque must be empty or begin with a slash.
std::vector<std::string> split_path(const Url& url) {
  std::vector<std::string> segments;
  if (url.opaque_path || url.path.empty()) return segments;
  std::string_view rest = std::string_view(url.path).substr(1);
  for (;;) {
    const std::size_t slash = rest.find('/');
    segments.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) return segments;
    rest.remove_prefix(slash + 1);
  }
}

// --- The whole URL ---

// The URL under construction.
struct Parts {
  Url url;
  std::vector<std::string> segments;
  bool special = false;
};

// The text after the scheme split at the first "#" and the first "?" before it.
struct Tail {
  std::string_view body;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

// The fragment is cut off first, so a "?" behind the "#" stays in it: "a#b?c" has no query. An
// absent query is kept apart from an empty one, for which href still writes "?".
Tail split_tail(std::string_view text) {
  Tail tail;
  const std::size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    tail.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const std::size_t question = text.find('?');
  if (question != std::string_view::npos) {
    tail.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  tail.body = text;
  return tail;
}

// Leaves the query alone when the text has none, so one copied from the base survives.
void set_query_and_fragment(Parts& parts, const Tail& tail) {
  if (tail.query) {
    parts.url.query =
        encoded(*tail.query, parts.special ? EncodeSet::SpecialQuery : EncodeSet::Query);
  }
  if (tail.fragment) parts.url.fragment = encoded(*tail.fragment, EncodeSet::Fragment);
}

// Each segment gets a slash in front: "a" and "" become "/a/", and no segments give an empty path.
// An opaque path is already in place and must not be overwritten.
Expected<Url, std::string> finish(Parts parts) {
  if (!parts.url.opaque_path) {
    std::string path;
    for (const std::string& segment : parts.segments) path.append("/").append(segment);
    parts.url.path = std::move(path);
  }
  return std::move(parts.url);
}

// The authority (user info, host, port) of `text`, which starts right after
// the slashes, then the path that follows it.
Expected<Url, std::string> parse_from_authority(Parts parts, std::string_view text) {
  // Splitting first lets "?" or "#" end the authority without a slash: in "h?x@y" the host is "h",
  // not "y".
  const Tail tail = split_tail(text);
  std::size_t end = 0;
  while (end < tail.body.size() && !is_slash(tail.body[end], parts.special)) ++end;
  const std::string_view authority = tail.body.substr(0, end);
  std::string_view path = tail.body.substr(end);

  std::string_view host_port = authority;
  // The last "@" separates, so "a@b@h" has the user name "a%40b".
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    host_port = authority.substr(at + 1);
    // Only the first colon splits; later ones belong to the password and are stored as "%3A".
    const std::size_t colon = userinfo.find(':');
    parts.url.username = encoded(userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos) {
      parts.url.password = encoded(userinfo.substr(colon + 1), EncodeSet::Userinfo);
    }
  }
  // The port starts at the first colon outside brackets.
  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    if (host_port[i] == '[') in_brackets = true;
    if (host_port[i] == ']') in_brackets = false;
    if (host_port[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const std::string_view host_text = host_port.substr(0, colon);
  if (host_text.empty() &&
      (parts.special || at != std::string_view::npos || colon != std::string_view::npos)) {
    return fail("empty host");
  }
  if (colon != std::string_view::npos) {
    const std::string_view port_text = host_port.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return fail("invalid port number");
      // Held once it exceeds 65535, so a long row of digits cannot overflow back into range.
      // Leading zeros do not count: "0080" is 80.
      port = port > 65535 ? port : port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port > 65535) return fail("invalid port number");
    if (!port_text.empty() && default_port(parts.url.scheme) != port) {
      parts.url.port = static_cast<std::uint16_t>(port);
    }
  }
  auto host = parse_host(host_text, parts.special);
  if (!host) return tl::unexpected(std::move(host.error()));
  parts.url.host = std::move(*host);

  // A special URL without a path gets "/", while other schemes keep it empty.
  if (!path.empty())
    parse_path(path.substr(1), parts.special, parts.segments);
  else if (parts.special)
    parts.segments.emplace_back();
  set_query_and_fragment(parts, tail);
  return finish(std::move(parts));
}

constexpr std::string_view kNoDriveLetters = "file URLs with drive letters are not supported";

// Whether any segment of a file URL's path text starts like a drive letter.
bool has_drive_letter(std::string_view path) {
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    // Both slashes count, as parse_path splits file URLs at either.
    if (i == path.size() || is_slash(path[i], true)) {
      if (starts_like_drive_letter(path.substr(start, i - start))) return true;
      start = i + 1;
    }
  }
  return false;
}

// The base, if there is one, must be a file URL. User info and ports are not read here: a ":" or
// "@" in the host makes parse_host fail.
Expected<Url, std::string> parse_file(std::string_view text, const Url* base) {
  Parts parts;
  parts.url.scheme = "file";
  parts.url.host = "";
  parts.special = true;
  const Tail tail = split_tail(text);
  std::string_view body = tail.body;
  if (has_drive_letter(body)) return fail(kNoDriveLetters);
  if (body.size() >= 2 && is_slash(body[0], true) && is_slash(body[1], true)) {
    body.remove_prefix(2);
    std::size_t end = 0;
    while (end < body.size() && !is_slash(body[end], true)) ++end;
    const std::string_view host_text = body.substr(0, end);
    if (!host_text.empty()) {
      auto host = parse_host(host_text, true);
      if (!host) return tl::unexpected(std::move(host.error()));
      parts.url.host = *host == "localhost" ? std::string() : std::move(*host);
    }
    body.remove_prefix(end);
    parse_path(body.empty() ? body : body.substr(1), true, parts.segments);
  } else if (!body.empty() && is_slash(body[0], true)) {
    if (base != nullptr) parts.url.host = base->host;
    parse_path(body.substr(1), true, parts.segments);
  } else if (base != nullptr) {
    parts.url.host = base->host;
    parts.segments = split_path(*base);
    // An empty reference keeps the base's whole path, and its query unless the text brings its
    // own. Otherwise the base's last segment is replaced: "c" against "/a/b" gives "/a/c". The
    // base's fragment is not carried over in either case.
    if (body.empty()) {
      if (!tail.query) parts.url.query = base->query;
    } else {
      if (!parts.segments.empty()) parts.segments.pop_back();
      parse_path(body, true, parts.segments);
    }
  } else {
    parse_path(body, true, parts.segments);
  }
  set_query_and_fragment(parts, tail);
  return finish(std::move(parts));
}

// A reference without a scheme (or with the base's special scheme), resolved
// against `base`.
Expected<Url, std::string> parse_relative(std::string_view text, const Url& base) {
  // An opaque path has no segments to resolve against, so only a new fragment can be applied to a
  // copy of the base.
  if (base.opaque_path) {
    if (text.empty() || text.front() != '#') {
      return fail("relative URL with a cannot-be-a-base base");
    }
    Url url = base;
    url.fragment = encoded(text.substr(1), EncodeSet::Fragment);
    return url;
  }
  if (base.scheme == "file") return parse_file(text, &base);
  Parts parts;
  parts.url.scheme = base.scheme;
  parts.special = base.special();
  // Two slashes begin a new authority, so only the scheme is taken from the base.
  if (text.size() >= 2 && is_slash(text[0], parts.special) && is_slash(text[1], parts.special)) {
    text.remove_prefix(2);
    if (parts.special) {
      while (!text.empty() && is_slash(text.front(), true)) text.remove_prefix(1);
    }
    return parse_from_authority(std::move(parts), text);
  }
  const Tail tail = split_tail(text);
  parts.url.username = base.username;
  parts.url.password = base.password;
  parts.url.host = base.host;
  parts.url.port = base.port;
  if (!tail.body.empty() && is_slash(tail.body[0], parts.special)) {
    parse_path(tail.body.substr(1), parts.special, parts.segments);
  } else {
    parts.segments = split_path(base);
    if (tail.body.empty()) {
      if (!tail.query) parts.url.query = base.query;
    } else {
      // Drops what follows the base's last slash: for "../c" against "/a/b/d" this leaves "a" and
      // "b", then ".." removes "b" and the result is "/a/c".
      if (!parts.segments.empty()) parts.segments.pop_back();
      parse_path(tail.body, parts.special, parts.segments);
    }
  }
  set_query_and_fragment(parts, tail);
  return finish(std::move(parts));
}

}  // namespace

// Expects lower case. "file" is special but has no port, so it gives no value, like an unknown
// scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::special() const { return is_special_scheme(scheme); }

std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (has_credentials()) {
      out += username;
      if (!password.empty()) out.append(":").append(password);
      out.push_back('@');
    }
    out += *host;
    if (port) out.append(":").append(std::to_string(*port));
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    // Without it the path's empty first segment would read as an authority.
    out += "/.";
  }
  out += path;
  if (query) out.append("?").append(*query);
  if (fragment) out.append("#").append(*fragment);
  return out;
}

Expected<Url, std::string> parse_url(std::string_view raw, const Url* base) {
  const std::string input = preprocess(raw);
  // This view and those cut from it point into `input`, which must live until the parsers have
  // copied what they keep.
  std::string_view text = input;

  std::size_t end = 0;
  if (!text.empty() && is_alpha(text[0])) {
    end = 1;
    while (end < text.size() && (is_alpha(text[end]) || is_digit(text[end]) || text[end] == '+' ||
                                 text[end] == '-' || text[end] == '.')) {
      ++end;
    }
  }
  // Without a leading letter `end` is still 0, so "1a:b" counts as relative. Testing for the end
  // of the text first keeps text[end] in range.
  if (end == 0 || end == text.size() || text[end] != ':') {
    if (base == nullptr) return fail("relative URL without a base");
    return parse_relative(text, *base);
  }
  std::string scheme(text.substr(0, end));
  for (char& c : scheme) c = to_lower(c);
  text.remove_prefix(end + 1);

  // A base of another scheme has nothing to offer a file URL and is passed on as null.
  if (scheme == "file")
    return parse_file(text, base != nullptr && base->scheme == "file" ? base : nullptr);
  Parts parts;
  parts.url.scheme = std::move(scheme);
  parts.special = is_special_scheme(parts.url.scheme);
  if (parts.special) {
    if (base != nullptr && base->scheme == parts.url.scheme && !base->opaque_path &&
        !(text.size() >= 2 && text[0] == '/' && text[1] == '/')) {
      return parse_relative(text, *base);
    }
    while (!text.empty() && is_slash(text.front(), true)) text.remove_prefix(1);
    return parse_from_authority(std::move(parts), text);
  }
  if (text.size() >= 2 && text[0] == '/' && text[1] == '/') {
    return parse_from_authority(std::move(parts), text.substr(2));
  }
  const Tail tail = split_tail(text);
  if (!tail.body.empty() && tail.body[0] == '/') {
    parse_path(tail.body.substr(1), false, parts.segments);
  } else {
    // Without a leading slash, as in "mailto:a@b", the body stays one string in which dots and
    // slashes are not resolved.
    parts.url.opaque_path = true;
    parts.url.path = encoded(tail.body, EncodeSet::C0);
  }
  set_query_and_fragment(parts, tail);
  return finish(std::move(parts));
}

}  // namespace vk
