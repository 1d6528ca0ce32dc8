#pragma once
// Semantic versions (semver.org 2.0.0): MAJOR.MINOR.PATCH, an optional
// pre-release after "-" and optional build metadata after "+".
#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace vk::config {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre_release;  // empty: none
  std::string build;        // empty: none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

// Parses the whole text. Numbers have no leading zeros and fit 64 bits;
// identifiers are non-empty runs of [0-9A-Za-z-], and numeric pre-release
// identifiers have no leading zeros. Fails with a short reason. Pure.
[[nodiscard]] Expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: negative, zero or positive as `a` comes before, with or after
// `b`. A pre-release comes before its release; build metadata plays no part.
// Pure.
[[nodiscard]] int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace vk::config
