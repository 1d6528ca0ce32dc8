#pragma once
// Snapshots of realistic shape and chosen size: the reference snapshot of the
// tests with rooms and walls added under fresh ascending ids, so every one
// still passes validate_snapshot.
#include <cstddef>

#include "json/value.hpp"

namespace vk::bench {

// About 100 KB of JSON, a few dozen rooms and walls.
inline constexpr std::size_t kTypicalSnapshotBytes = 100U * 1024U;
// The append's cap on the compact snapshot text.
inline constexpr std::size_t kSnapshotCapBytes = 2U * 1024U * 1024U;

// The reference snapshot grown by rooms and walls, alternately, while its
// compact text stays within `max_compact_bytes` and until it reaches
// `min_compact_bytes` (the canonical text is as long, give or take a few
// bytes per number).
[[nodiscard]] json::Value grown_snapshot(std::size_t min_compact_bytes,
                                         std::size_t max_compact_bytes);

[[nodiscard]] inline json::Value typical_snapshot() {
  return grown_snapshot(kTypicalSnapshotBytes, kSnapshotCapBytes);
}
// As close under the cap as a room or a wall allows.
[[nodiscard]] inline json::Value large_snapshot() {
  return grown_snapshot(kSnapshotCapBytes, kSnapshotCapBytes);
}

}  // namespace vk::bench
