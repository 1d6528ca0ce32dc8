/*
 * Turns version text into a SemVer and ranks two of them. Parsing cuts suffixes off the end, build
 * metadata first and the pre-release second, until only the three dotted numbers are left.
 * Comparison leans on what parsing enforces: it ranks numeric identifiers by length first, which
 * is right only while they have no leading zeros, so a SemVer filled in by hand must keep that
 * rule.
 */
#include "config/semver.hpp"

#include <charconv>

namespace vk::config {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True for an empty text as well, so number() tests for emptiness itself and identifiers_valid()
// refuses empty parts before asking.
bool all_digits(std::string_view text) noexcept {
  for (const char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

Expected<std::uint64_t, std::string> number(std::string_view text, const char* what) {
  if (text.empty() || !all_digits(text)) return unexpected(std::string(what) + " is not a number");
  if (text.size() > 1 && text.front() == '0') {
    return unexpected(std::string(what) + " has a leading zero");
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Only digits get this far, so the failure left is overflow: 18446744073709551615 passes and
  // 18446744073709551616 does not.
  if (error != std::errc() || end != text.data() + text.size()) {
    return unexpected(std::string(what) + " is too large");
  }
  return value;
}

// Dot-separated identifiers; `numeric_rule` refuses leading zeros in
// all-digit identifiers (pre-release only).
bool identifiers_valid(std::string_view text, bool numeric_rule) noexcept {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches leading, doubled and trailing dots. For "a." the second round starts at the text's
    // size, which substr accepts, and finds an empty part.
    if (part.empty()) return false;
    for (const char c : part) {
      if (!is_digit(c) && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && c != '-') {
        return false;
      }
    }
    if (numeric_rule && part.size() > 1 && part.front() == '0' && all_digits(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

Expected<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer version;
  std::string_view core = text;
  // The "+" is handled first because build metadata may itself hold "-": "1.0.0+a-b" has no
  // pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    if (!identifiers_valid(version.build, false))
      return unexpected(std::string("bad build metadata"));
    core = core.substr(0, plus);
  }
  if (const std::size_t minus = core.find('-'); minus != std::string_view::npos) {
    version.pre_release = std::string(core.substr(minus + 1));
    if (!identifiers_valid(version.pre_release, true)) {
      return unexpected(std::string("bad pre-release"));
    }
    core = core.substr(0, minus);
  }
  const std::size_t first = core.find('.');
  const std::size_t second = first == std::string_view::npos ? first : core.find('.', first + 1);
  if (second == std::string_view::npos) return unexpected(std::string("not MAJOR.MINOR.PATCH"));
  auto major = number(core.substr(0, first), "major");
  if (!major) return unexpected(major.error());
  auto minor = number(core.substr(first + 1, second - first - 1), "minor");
  if (!minor) return unexpected(minor.error());
  auto patch = number(core.substr(second + 1), "patch");
  if (!patch) return unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  const auto order = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = order(a.major, b.major); c != 0) return c;
  if (int c = order(a.minor, b.minor); c != 0) return c;
  if (int c = order(a.patch, b.patch); c != 0) return c;
  // Having no pre-release counts as 1, so "1.0.0-rc" against "1.0.0" is order(0, 1), or -1, and
  // two releases give 0.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    return order(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
  }
  // Dot-separated identifiers compared in turn: numbers numerically and below
  // any text, texts in ASCII order; a prefix comes first.
  std::string_view left = a.pre_release;
  std::string_view right = b.pre_release;
  for (;;) {
    const std::size_t left_dot = left.find('.');
    const std::size_t right_dot = right.find('.');
    const std::string_view x = left.substr(0, left_dot);
    const std::string_view y = right.substr(0, right_dot);
    const bool x_number = all_digits(x);
    const bool y_number = all_digits(y);
    int c = 0;
    if (x_number && y_number) {
      // The longer number is the larger, and equal lengths sort correctly as text, so "9" comes
      // before "10". Nothing is converted, so identifiers beyond 64 bits still compare correctly.
      c = x.size() != y.size() ? order(x.size(), y.size()) : x.compare(y);
    } else if (x_number != y_number) {
      c = x_number ? -1 : 1;
    } else {
      c = x.compare(y);
    }
    if (c != 0) return c < 0 ? -1 : 1;
    // All identifiers so far are equal, so the side that runs out first comes first: "alpha"
    // against "alpha.1" gives order(0, 1), or -1.
    if (left_dot == std::string_view::npos || right_dot == std::string_view::npos) {
      return order(left_dot == std::string_view::npos ? 0 : 1,
                   right_dot == std::string_view::npos ? 0 : 1);
    }
    left.remove_prefix(left_dot + 1);
    right.remove_prefix(right_dot + 1);
  }
}

}  // namespace vk::config
