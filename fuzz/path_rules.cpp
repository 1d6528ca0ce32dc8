// Fuzz entry: the path text operations of the page's "path" commands, on both
// platforms' rules. The input is split at NUL bytes into the parts of join
// and resolve; every part also goes through the one-path operations.
// Properties: normalizing twice changes nothing and keeps whether a path is
// absolute; a resolved path is absolute, normalized and free of "." and ".."
// segments; a base name holds no separator and is at most as long as the
// path; join is the normalized text of the parts joined.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/path_rules.hpp"
#include "fuzz_check.hpp"

namespace {

using vk::framework::PathRules;

// Whether a segment after the root is "." or ".." (a share's server and
// name are the root's).
bool has_dot_segment(const std::string& path, PathRules rules) {
  std::string segment;
  int root_segments = rules == PathRules::Windows && path.rfind("\\\\", 0) == 0 ? 4 : 0;
  for (const char c : path + "/") {
    if (c == '/' || (rules == PathRules::Windows && c == '\\')) {
      if (root_segments > 0) {
        --root_segments;
      } else if (segment == "." || segment == "..") {
        return true;
      }
      segment.clear();
    } else {
      segment += c;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fw = vk::framework;
  const std::string_view text = vk::fuzz::as_text(data, size);
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || text[at] == '\0') {
      parts.emplace_back(text.substr(start, at - start));
      start = at + 1;
    }
  }
  for (const PathRules rules : {PathRules::Posix, PathRules::Windows}) {
    const char separator = rules == PathRules::Windows ? '\\' : '/';
    const std::string current = rules == PathRules::Windows ? "C:\\work" : "/work";
    for (const std::string& part : parts) {
      const std::string normalized = fw::path_normalize(part, rules);
      VK_FUZZ_CHECK(fw::path_normalize(normalized, rules) == normalized);
      VK_FUZZ_CHECK(fw::path_is_absolute(normalized, rules) == fw::path_is_absolute(part, rules));
      const std::string name = fw::path_basename(part, ".x", rules);
      VK_FUZZ_CHECK(name.size() <= part.size());
      VK_FUZZ_CHECK(name.find(separator) == std::string::npos &&
                    name.find('/') == std::string::npos);
      VK_FUZZ_CHECK(fw::path_dirname(part, rules).size() <= std::max<std::size_t>(part.size(), 1));
      VK_FUZZ_CHECK(fw::path_extname(part, rules).size() <= name.size() + 2);
    }
    const std::string resolved = fw::path_resolve(parts, current, rules);
    VK_FUZZ_CHECK(fw::path_is_absolute(resolved, rules));
    VK_FUZZ_CHECK(fw::path_normalize(resolved, rules) == resolved);
    VK_FUZZ_CHECK(!has_dot_segment(resolved, rules));
    std::string joined;
    for (const std::string& part : parts) {
      if (part.empty()) continue;
      if (!joined.empty()) joined += separator;
      joined += part;
    }
    VK_FUZZ_CHECK(fw::path_join(parts, rules) == fw::path_normalize(joined, rules));
  }
  return 0;
}
