#include "config/phf.hpp"

#include <algorithm>
#include <numeric>

namespace vk::phf {
namespace {

constexpr std::size_t kKeysPerBucket = 5;
// Any fixed value serves; it only has to stay the same from build to build.
constexpr std::uint64_t kSeed = 0x5eed'a55e'7ab1'e000ULL;

// SplitMix64: the reproducible sequence of hash keys to try.
std::uint64_t next_key(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::optional<Layout> try_layout(std::span<const KeyHashes> hashes, std::uint64_t map_key) {
  const std::size_t n = hashes.size();
  const std::size_t bucket_count = (n + kKeysPerBucket - 1) / kKeysPerBucket;
  const auto table_len = static_cast<std::uint32_t>(n);

  std::vector<std::vector<std::uint32_t>> buckets(bucket_count);
  for (std::uint32_t i = 0; i < n; ++i) {
    buckets[hashes[i].g % static_cast<std::uint32_t>(bucket_count)].push_back(i);
  }
  std::vector<std::uint32_t> order(bucket_count);
  std::iota(order.begin(), order.end(), 0U);
  std::stable_sort(order.begin(), order.end(), [&buckets](std::uint32_t a, std::uint32_t b) {
    return buckets[a].size() > buckets[b].size();
  });

  constexpr std::uint32_t kFree = UINT32_MAX;
  Layout layout;
  layout.map_key = map_key;
  layout.displacements.assign(bucket_count, Displacement{});
  layout.key_at_slot.assign(n, kFree);
  // Slots claimed by the current try are marked with its generation, so a
  // failed try needs no clean-up.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t generation = 0;
  std::vector<std::uint32_t> claimed;

  for (const std::uint32_t bucket : order) {
    const std::vector<std::uint32_t>& members = buckets[bucket];
    if (members.empty()) break;  // sorted: every later bucket is empty too
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < table_len && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < table_len && !placed; ++d2) {
        ++generation;
        claimed.clear();
        bool fits = true;
        for (const std::uint32_t key : members) {
          const KeyHashes& h = hashes[key];
          const std::uint32_t slot = (d2 + h.f1 * d1 + h.f2) % table_len;
          if (layout.key_at_slot[slot] != kFree || tried[slot] == generation) {
            fits = false;
            break;
          }
          tried[slot] = generation;
          claimed.push_back(slot);
        }
        if (!fits) continue;
        layout.displacements[bucket] = {d1, d2};
        for (std::size_t i = 0; i < members.size(); ++i)
          layout.key_at_slot[claimed[i]] = members[i];
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

std::optional<Layout> build_layout(std::span<const std::string_view> keys,
                                   std::size_t max_attempts) {
  if (keys.empty()) return Layout{};
  // Two equal keys share every slot they could take: no hash key places them.
  std::vector<std::string_view> sorted(keys.begin(), keys.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  std::uint64_t state = kSeed;
  std::vector<KeyHashes> hashes(keys.size());
  for (std::size_t attempt = 0; attempt < max_attempts; ++attempt) {
    const std::uint64_t map_key = next_key(state);
    for (std::size_t i = 0; i < keys.size(); ++i) hashes[i] = hash_key(map_key, keys[i]);
    if (auto layout = try_layout(hashes, map_key)) return layout;
  }
  return std::nullopt;
}

}  // namespace vk::phf
