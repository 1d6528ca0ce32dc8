#pragma once
// The embedded web interface: every file of the interface's build folder
// under its path ("/index.html", "/assets/app.js"), each stored as one Brotli
// stream, with the content-security-policy hash sources of the script files
// and of each page's inline scripts.
//
// `AssetTable` is a descriptor: it refers to tables that somebody else owns
// (the compiled-in ones, or a generator's in-memory output in tests) and
// copies none of their contents. Those tables must outlive every copy of the
// descriptor. All operations are const and safe to call from any number of
// threads at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "config/phf.hpp"

namespace vk::config {

// Which policy directive a hash source belongs to.
enum class HashKind : std::uint8_t { Script, Style };

// A policy source exactly as it goes into the policy, such as
// "'sha256-<43 Base64 characters>='".
struct HashSource {
  HashKind kind = HashKind::Script;
  std::string_view text;
  friend bool operator==(const HashSource&, const HashSource&) = default;
};

// One file: its path (beginning with "/", compared byte for byte) and its
// content as one Brotli stream. Identical files may share their bytes.
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> compressed;
};

// The inline-script hashes of one page, possibly none.
struct PageHashes {
  std::string_view page;
  std::span<const HashSource> hashes;
};

// The parts of a table, as the generator lays them out: each map's entries
// in slot order with its hash key and displacements (see phf.hpp).
struct AssetTableParts {
  std::uint64_t asset_key = 0;
  std::span<const phf::Displacement> asset_displacements;
  std::span<const AssetEntry> assets;
  std::span<const HashSource> script_hashes;
  std::uint64_t page_key = 0;
  std::span<const phf::Displacement> page_displacements;
  std::span<const PageHashes> pages;
};

class AssetTable {
 public:
  // An empty table: every lookup finds nothing.
  AssetTable() = default;
  // A map with entries but no displacements (or the reverse) is a broken
  // generator and fatal.
  explicit AssetTable(const AssetTableParts& parts) noexcept;

  // The entry stored under exactly `path`, or null. One hash, one slot, one
  // byte comparison.
  [[nodiscard]] const AssetEntry* find(std::string_view path) const noexcept {
    if (parts_.assets.empty()) return nullptr;
    const AssetEntry& entry =
        parts_.assets[phf::slot_of(phf::hash_key(parts_.asset_key, path),
                                   parts_.asset_displacements, asset_pairs_, asset_entries_)];
    return entry.path == path ? &entry : nullptr;
  }

  // The uncompressed content of `path`, decoded afresh on every call, or
  // nothing when the path is absent or its stream is damaged (ends early,
  // fails to decode, or has bytes after its end). Never partial content.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Every entry, in slot order.
  [[nodiscard]] std::span<const AssetEntry> entries() const noexcept { return parts_.assets; }

  // The hash sources a page's policy receives: every script file's, in path
  // order, then the page's own inline scripts' when the page is in the
  // page map. The texts refer to the table's data.
  [[nodiscard]] std::vector<HashSource> script_hashes(std::string_view page) const;

  // The page map's entries, in slot order.
  [[nodiscard]] std::span<const PageHashes> pages() const noexcept { return parts_.pages; }
  [[nodiscard]] const AssetTableParts& parts() const noexcept { return parts_; }

 private:
  AssetTableParts parts_;
  // The maps' two divisors each, precomputed: a lookup divides twice.
  phf::Modulus asset_pairs_;
  phf::Modulus asset_entries_;
  phf::Modulus page_pairs_;
  phf::Modulus page_entries_;
};

// Decodes one whole Brotli stream. Nothing when it ends early, fails, or is
// followed by further bytes. Reads the input and writes the output through
// 4096-byte steps into a buffer that starts at the compressed size.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> decode_brotli_stream(
    std::span<const std::uint8_t> compressed);

}  // namespace vk::config
