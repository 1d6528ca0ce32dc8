#pragma once
// SipHash and the perfect-hash maps of the embedded asset table.
//
// A map of n keys has a 64-bit hash key and ceil(n / 5) displacement pairs.
// A key is hashed with SipHash-1-3 in its 128-bit form under the key words
// (0, hash key), giving h1 and h2; with g the upper 32 bits of h1, f1 its
// lower 32 bits and f2 the lower 32 bits of h2, the pair (d1, d2) at
// g mod pairs gives the key's slot, (d2 + f1 * d1 + f2) mod 2^32 mod n.
// Exactly one slot is looked at; the caller compares the bytes stored there.
//
// The generator, the runtime table, the tests and the benchmarks share this
// file. Everything here is pure and re-entrant; nothing allocates except the
// builder.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vk::phf {

// SipHash's two output words in the 128-bit form; the 64-bit form yields h1
// only (computed without the 128-bit tweaks).
struct Hash128 {
  std::uint64_t h1 = 0;
  std::uint64_t h2 = 0;
  friend bool operator==(const Hash128&, const Hash128&) = default;
};

namespace detail {

inline constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept {
  return (x << b) | (x >> (64 - b));
}

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  constexpr void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  [[nodiscard]] constexpr std::uint64_t fold() const noexcept { return v0 ^ v1 ^ v2 ^ v3; }
};

inline std::uint64_t load_le64(const unsigned char* p) noexcept {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  return word;
}

template <int C, int D, bool Wide>
inline Hash128 siphash(std::uint64_t k0, std::uint64_t k1, const unsigned char* data,
                       std::size_t size) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  if constexpr (Wide) s.v1 ^= 0xee;
  const std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    const std::uint64_t m = load_le64(data + i);
    s.v3 ^= m;
    for (int r = 0; r < C; ++r) s.round();
    s.v0 ^= m;
  }
  // The last 0 to 7 bytes, little-endian, under the length's low byte. A key
  // of eight bytes or more has them at the top of its last eight bytes, read
  // in one load and shifted down: no branch on the length, whose varying
  // remainder made a jump that keys of mixed lengths often mispredicted.
  std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
  const std::size_t rest = size & 7;
  if (size >= 8) {
    const std::uint64_t word = load_le64(data + size - 8);
    const auto shift = static_cast<unsigned>(64 - 8 * rest) & 63U;
    const std::uint64_t keep = rest == 0 ? 0 : ~std::uint64_t{0};
    last |= (word >> shift) & keep;
  } else {
    for (std::size_t i = 0; i < rest; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * i);
  }
  s.v3 ^= last;
  for (int r = 0; r < C; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= Wide ? 0xee : 0xff;
  for (int r = 0; r < D; ++r) s.round();
  Hash128 out;
  out.h1 = s.fold();
  if constexpr (Wide) {
    s.v1 ^= 0xdd;
    for (int r = 0; r < D; ++r) s.round();
    out.h2 = s.fold();
  }
  return out;
}

}  // namespace detail

// SipHash-C-D of `bytes` under the key (k0, k1), each key word the
// little-endian reading of eight key bytes.
template <int C, int D>
[[nodiscard]] inline std::uint64_t siphash64(std::uint64_t k0, std::uint64_t k1,
                                             std::span<const std::uint8_t> bytes) noexcept {
  return detail::siphash<C, D, false>(k0, k1, bytes.data(), bytes.size()).h1;
}

template <int C, int D>
[[nodiscard]] inline Hash128 siphash128(std::uint64_t k0, std::uint64_t k1,
                                        std::span<const std::uint8_t> bytes) noexcept {
  return detail::siphash<C, D, true>(k0, k1, bytes.data(), bytes.size());
}

// One displacement pair of a map.
struct Displacement {
  std::uint32_t d1 = 0;
  std::uint32_t d2 = 0;
  friend bool operator==(const Displacement&, const Displacement&) = default;
};

// The three numbers of a key that place it, and the hash that gives them.
struct KeyHashes {
  std::uint32_t g = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

[[nodiscard]] inline KeyHashes hash_key(std::uint64_t map_key, std::string_view key) noexcept {
  const Hash128 h = detail::siphash<1, 3, true>(
      0, map_key, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  return {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
          static_cast<std::uint32_t>(h.h2)};
}

// The slot of a key with the given hashes, in wrapping 32-bit arithmetic.
// Preconditions: `displacements` is not empty and `entry_count` > 0.
[[nodiscard]] inline std::uint32_t slot_of(const KeyHashes& h,
                                           std::span<const Displacement> displacements,
                                           std::size_t entry_count) noexcept {
  const Displacement& d = displacements[h.g % static_cast<std::uint32_t>(displacements.size())];
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;
  return mixed % static_cast<std::uint32_t>(entry_count);
}

// x mod d for 32-bit x without a division (Lemire, Kaser and Kurz, "Faster
// remainder by direct computation", 2019): exact for every x and every d > 0.
class Modulus {
 public:
  constexpr Modulus() = default;
  explicit constexpr Modulus(std::uint32_t divisor) noexcept
      : magic_(divisor == 0 ? 0 : UINT64_MAX / divisor + 1), divisor_(divisor) {}
  [[nodiscard]] constexpr std::uint32_t divisor() const noexcept { return divisor_; }
  [[nodiscard]] std::uint32_t reduce(std::uint32_t x) const noexcept {
    __extension__ typedef unsigned __int128 Wide;
    const std::uint64_t low = magic_ * x;
    return static_cast<std::uint32_t>((static_cast<Wide>(low) * divisor_) >> 64);
  }

 private:
  std::uint64_t magic_ = 0;
  std::uint32_t divisor_ = 0;
};

// The same slot as slot_of, with both divisions precomputed: `pairs` for the
// displacement count and `entries` for the entry count (both non-zero).
[[nodiscard]] inline std::uint32_t slot_of(const KeyHashes& h,
                                           std::span<const Displacement> displacements,
                                           const Modulus& pairs, const Modulus& entries) noexcept {
  const Displacement& d = displacements[pairs.reduce(h.g)];
  return entries.reduce(d.d2 + h.f1 * d.d1 + h.f2);
}

// The only slot `key` can occupy, or nothing for an empty map.
[[nodiscard]] inline std::optional<std::size_t> find_slot(
    std::uint64_t map_key, std::span<const Displacement> displacements, std::size_t entry_count,
    std::string_view key) noexcept {
  if (entry_count == 0 || displacements.empty()) return std::nullopt;
  return slot_of(hash_key(map_key, key), displacements, entry_count);
}

// What the builder found: the hash key, the displacements, and for each slot
// the index (into the builder's input) of the key stored there.
struct Layout {
  std::uint64_t map_key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::uint32_t> key_at_slot;
};

// Builds a map for `keys`, which must be distinct (duplicates can never be
// placed and make the builder fail). Buckets of about five keys are placed
// largest first; when one cannot be placed, the whole build starts again
// with the next hash key of a fixed sequence, so the same keys always give
// the same layout. Fails (nothing) only for duplicate keys or when
// `max_attempts` hash keys all fail, which for distinct keys does not
// happen in practice. An empty key list gives an empty layout.
[[nodiscard]] std::optional<Layout> build_layout(std::span<const std::string_view> keys,
                                                 std::size_t max_attempts = 1000);

}  // namespace vk::phf
