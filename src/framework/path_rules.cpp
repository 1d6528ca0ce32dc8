/*
 * Computes path texts by splitting a path into a root and the segments after it, then putting both
 * together again. The root parser decides what counts as a device and as absolute; the rest is cut
 * at separators, with dot segments resolved where a normalized answer is wanted. Joining is
 * concatenation followed by normalizing, while resolving walks its parts from right to left and
 * gathers a device, a root and a tail. The directory, base name and extension answers keep the
 * text as written. Nothing is shared between calls.
 */
#include "framework/path_rules.hpp"

#include <cctype>
#include <optional>
#include <vector>

namespace vk::framework {
namespace {

bool is_separator(char c, PathRules rules) {
  return c == '/' || (rules == PathRules::Windows && c == '\\');
}

char separator(PathRules rules) { return rules == PathRules::Windows ? '\\' : '/'; }

std::size_t skip_separators(std::string_view path, std::size_t at, PathRules rules) {
  while (at < path.size() && is_separator(path[at], rules)) ++at;
  return at;
}

std::size_t skip_name(std::string_view path, std::size_t at, PathRules rules) {
  while (at < path.size() && !is_separator(path[at], rules)) ++at;
  return at;
}

// The root at the start of a path: the device ("C:" or "\\server\share",
// Windows only), whether a separator makes it absolute on that device, and
// how many characters of the text it takes.
struct Root {
  std::string device;
  bool rooted = false;
  std::size_t length = 0;
};

Root parse_root(std::string_view path, PathRules rules) {
  Root root;
  if (path.empty()) return root;
  if (rules == PathRules::Posix) {
    root.rooted = path.front() == '/';
    root.length = skip_separators(path, 0, rules);
    return root;
  }
  if (path.size() >= 2 && is_separator(path[0], rules) && is_separator(path[1], rules)) {
    // A share names a server and a share, both non-empty; it is absolute
    // with or without a separator after it.
    const std::size_t server_start = skip_separators(path, 2, rules);
    const std::size_t server_end = skip_name(path, server_start, rules);
    const std::size_t share_start = skip_separators(path, server_end, rules);
    const std::size_t share_end = skip_name(path, share_start, rules);
    // server_start is 2 only with exactly two leading separators. For "\\srv\pub\x" the four marks
    // are 2, 5, 6 and 9 and the root takes 10 characters; "\\srv" alone has no share and falls
    // through to a plain root.
    if (server_start == 2 && server_end > server_start && share_start > server_end &&
        share_end > share_start) {
      root.device = "\\\\";
      root.device.append(path.substr(server_start, server_end - server_start));
      root.device += '\\';
      root.device.append(path.substr(share_start, share_end - share_start));
      root.rooted = true;
      root.length = skip_separators(path, share_end, rules);
      return root;
    }
  }
  if (path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 &&
      path[1] == ':') {
    root.device = std::string(path.substr(0, 2));
    root.length = skip_separators(path, 2, rules);
    // A separator after the colon takes the length past 2: "C:\a" has length 3 and is rooted,
    // "C:a" has length 2 and stays relative to the drive.
    root.rooted = root.length > 2;
    return root;
  }
  root.rooted = is_separator(path.front(), rules);
  root.length = skip_separators(path, 0, rules);
  return root;
}

std::string root_text(const Root& root, PathRules rules) {
  std::string out = root.device;
  if (root.rooted) out += separator(rules);
  return out;
}

bool looks_like_drive(std::string_view segment) {
  return segment.size() >= 2 && std::isalpha(static_cast<unsigned char>(segment[0])) != 0 &&
         segment[1] == ':';
}

// The segments of `rest` with "." and ".." resolved. In a Windows path
// without a root, a first segment that reads as a drive ("C:") keeps a "."
// before it: otherwise a relative path could come out naming a drive.
std::vector<std::string_view> resolve_segments(std::string_view rest, bool rooted, PathRules rules,
                                               bool guard_drive = false) {
  // The views point into `rest`, so its text must outlive the result.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at < rest.size()) {
    at = skip_separators(rest, at, rules);
    const std::size_t end = skip_name(rest, at, rules);
    const std::string_view segment = rest.substr(at, end - at);
    at = end;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // A kept ".." must not cancel another one: "../.." stays as it is, and the relative
      // "a/../../b" gives "../b". Under a root, a ".." with nothing left to remove is dropped, so
      // "/../b" gives "/b".
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
        // The guard goes with the drive-like segment it stood before.
        if (out.size() == 1 && out.front() == ".") out.clear();
      } else if (!rooted) {
        out.push_back(segment);
      }
      continue;
    }
    // "a\..\C:x" empties the list before "C:x" arrives, so it comes out as ".\C:x" and not as a
    // path on drive C.
    if (guard_drive && out.empty() && looks_like_drive(segment)) out.emplace_back(".");
    out.push_back(segment);
  }
  return out;
}

std::string join_segments(const std::vector<std::string_view>& segments, PathRules rules) {
  std::string out;
  for (const std::string_view segment : segments) {
    if (!out.empty()) out += separator(rules);
    out.append(segment);
  }
  return out;
}

bool same_device(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The path without its root and its trailing separators.
std::string_view trimmed_rest(std::string_view path, const Root& root, PathRules rules) {
  std::string_view rest = path.substr(root.length);
  while (!rest.empty() && is_separator(rest.back(), rules)) rest.remove_suffix(1);
  return rest;
}

}  // namespace

std::string path_normalize(std::string_view path, PathRules rules) {
  if (path.empty()) return ".";
  const Root root = parse_root(path, rules);
  const std::string_view rest = path.substr(root.length);
  const bool guard_drive = rules == PathRules::Windows && root.device.empty() && !root.rooted;
  const std::string body =
      join_segments(resolve_segments(rest, root.rooted, rules, guard_drive), rules);
  std::string out = root_text(root, rules);
  if (body.empty()) {
    // A bare drive stays relative to that drive's current folder.
    if (!root.rooted) out += '.';
    // The root text already ends in a separator when rooted, so only the relative forms add one:
    // "a/.." gives "." and "a/../" gives "./".
    if (!root.rooted && !rest.empty() && is_separator(rest.back(), rules)) out += separator(rules);
    return out;
  }
  out += body;
  if (is_separator(path.back(), rules)) out += separator(rules);
  return out;
}

std::string path_join(std::span<const std::string> parts, PathRules rules) {
  std::string joined;
  for (const std::string& part : parts) {
    // Skipped so that it adds no separator: "a" and an empty part give "a", where "a/" would keep
    // its trailing separator through normalizing.
    if (part.empty()) continue;
    if (!joined.empty()) joined += separator(rules);
    joined += part;
  }
  return path_normalize(joined, rules);
}

std::string path_dirname(std::string_view path, PathRules rules) {
  if (path.empty()) return ".";
  const Root root = parse_root(path, rules);
  const std::string_view rest = trimmed_rest(path, root, rules);
  std::size_t last = rest.size();
  while (last > 0 && !is_separator(rest[last - 1], rules)) --last;
  // With no separator in the rest, the answer is the root as written: "/a" gives "/", "C:a" gives
  // "C:", and "a" without a root gives ".".
  if (last == 0) return root.length > 0 ? std::string(path.substr(0, root.length)) : ".";
  std::string_view head = rest.substr(0, last);
  while (!head.empty() && is_separator(head.back(), rules)) head.remove_suffix(1);
  std::string out(path.substr(0, root.length));
  out.append(head);
  return out;
}

std::string path_basename(std::string_view path, std::string_view suffix, PathRules rules) {
  // The root is never part of the name, so "/" gives an empty text and "C:a" on Windows gives "a".
  const Root root = parse_root(path, rules);
  const std::string_view rest = trimmed_rest(path, root, rules);
  std::size_t last = rest.size();
  while (last > 0 && !is_separator(rest[last - 1], rules)) --last;
  std::string_view name = rest.substr(last);
  if (!suffix.empty() && name.size() > suffix.size() &&
      name.substr(name.size() - suffix.size()) == suffix) {
    name.remove_suffix(suffix.size());
  }
  return std::string(name);
}

std::string path_extname(std::string_view path, PathRules rules) {
  const std::string name = path_basename(path, {}, rules);
  // Without this, ".." would give "." as its extension, since its last dot is not at the start.
  if (name == "." || name == "..") return {};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  return name.substr(dot);
}

bool path_is_absolute(std::string_view path, PathRules rules) {
  return parse_root(path, rules).rooted;
}

std::string path_resolve(std::span<const std::string> parts, std::string_view current,
                         PathRules rules) {
  std::vector<std::string_view> order;
  // The current folder goes in last, so it only fills in what the parts leave open.
  for (auto part = parts.rbegin(); part != parts.rend(); ++part) order.push_back(*part);
  order.push_back(current);

  std::optional<std::string> device;
  bool rooted = false;
  std::string tail;
  for (const std::string_view part : order) {
    if (part.empty()) continue;
    const Root root = parse_root(part, rules);
    // A path on another drive than the one already chosen says nothing about
    // this one.
    if (device && !root.device.empty() && !same_device(root.device, *device)) continue;
    if (!device && !root.device.empty()) device = root.device;
    // Once a rooted part is found the tail is complete and only a device is still sought: on
    // Windows "\x" with current "D:\y" gives "D:\x".
    if (!rooted) {
      std::string joined(part.substr(root.length));
      // A part that is only a root, such as "/", leaves a leading separator on the tail, which
      // resolve_segments skips.
      if (!tail.empty()) joined.append(1, separator(rules)).append(tail);
      tail = std::move(joined);
      rooted = root.rooted;
    }
    // Posix paths have no device, so there a root alone ends the walk.
    if (rooted && (device || rules == PathRules::Posix)) break;
  }
  Root root;
  root.device = device.value_or(std::string());
  // A drive that only a drive-relative part named resolves from its root.
  root.rooted = rooted || device.has_value();
  std::string out = root_text(root, rules);
  out += join_segments(resolve_segments(tail, root.rooted, rules), rules);
  if (out.empty()) return ".";
  return out;
}

}  // namespace vk::framework
