/*
 * Looks up assets and page hashes in two perfect-hash maps and unpacks the stored Brotli streams.
 * The constructor checks the maps' shape and prepares the divisors that later lookups reuse. get
 * goes through find and then decode_brotli_stream, while script_hashes uses find_in on the page
 * map. Returned hash sources still view the table's data, but decoded content is a new vector
 * owned by the caller.
 */
#include "config/asset_table.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "common/fatal.hpp"

namespace vk::config {
namespace {

template <typename Entry, typename KeyOf>
const Entry* find_in(std::uint64_t map_key, std::span<const phf::Displacement> displacements,
                     const phf::Modulus& pairs, std::span<const Entry> entries,
                     const phf::Modulus& slots, std::string_view key, KeyOf key_of) noexcept {
  // An empty map has no slot to index, so this must come before the hash.
  if (entries.empty()) return nullptr;
  const Entry& entry =
      entries[phf::slot_of(phf::hash_key(map_key, key), displacements, pairs, slots)];
  // A key that was never stored still hashes to some slot; this comparison is what turns such a
  // hit into a miss.
  return key_of(entry) == key ? &entry : nullptr;
}

phf::Modulus modulus(std::size_t count) noexcept {
  // Guards the narrowing below: a count of 4294967296 would otherwise become 0.
  check_invariant(count <= UINT32_MAX, "perfect-hash map larger than 2^32 entries");
  return phf::Modulus(static_cast<std::uint32_t>(count));
}

// Lets the unique_ptr free the decoder on every way out of decode_brotli_stream, including an
// exception while the output grows.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* state) const noexcept { BrotliDecoderDestroyInstance(state); }
};

constexpr std::size_t kStep = 4096;

}  // namespace

AssetTable::AssetTable(const AssetTableParts& parts) noexcept
    : parts_(parts),
      asset_pairs_(modulus(parts.asset_displacements.size())),
      asset_entries_(modulus(parts.assets.size())),
      page_pairs_(modulus(parts.page_displacements.size())),
      page_entries_(modulus(parts.pages.size())) {
  // Lookups test for empty entries alone, so entries without displacements have to be ruled out
  // here.
  check_invariant(parts.assets.empty() == parts.asset_displacements.empty(),
                  "asset map has entries without displacements or the reverse");
  check_invariant(parts.pages.empty() == parts.page_displacements.empty(),
                  "page map has entries without displacements or the reverse");
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return decode_brotli_stream(entry->compressed);
}

std::vector<HashSource> AssetTable::script_hashes(std::string_view page) const {
  const PageHashes* own =
      find_in(parts_.page_key, parts_.page_displacements, page_pairs_, parts_.pages, page_entries_,
              page, [](const PageHashes& entry) { return entry.page; });
  std::vector<HashSource> out;
  // A page missing from the map is not an error: it receives the shared script hashes alone. With
  // 3 shared and 2 of its own, room for 5 is reserved.
  out.reserve(parts_.script_hashes.size() + (own != nullptr ? own->hashes.size() : 0));
  out.insert(out.end(), parts_.script_hashes.begin(), parts_.script_hashes.end());
  if (own != nullptr) out.insert(out.end(), own->hashes.begin(), own->hashes.end());
  return out;
}

std::optional<std::vector<std::uint8_t>> decode_brotli_stream(
    std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  check_invariant(decoder != nullptr, "out of memory creating a Brotli decoder");

  std::vector<std::uint8_t> out;
  out.reserve(compressed.size());
  std::array<std::uint8_t, kStep> buffer;
  std::size_t consumed = 0;
  for (;;) {
    // The input is fed in steps too, straight from the table: no copy.
    const std::size_t offered = std::min(kStep, compressed.size() - consumed);
    const std::uint8_t* next_in = compressed.data() + consumed;
    std::size_t available_in = offered;
    std::uint8_t* next_out = buffer.data();
    std::size_t available_out = buffer.size();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // available_in now holds what the decoder left unread. If 4096 bytes were offered and 1000
    // remain, consumed grows by 3096 and the next round starts at the first unread byte.
    consumed += offered - available_in;
    // Runs before the result is examined, since the call that finishes the stream may also have
    // written its last bytes. next_out points just past them.
    out.insert(out.end(), buffer.data(), next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the stream's end mean the entry is not what was stored.
        if (consumed != compressed.size()) return std::nullopt;
        return out;
      // The buffer has been emptied into out, so the next round offers its full size again, even
      // if no input is left.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (consumed == compressed.size()) return std::nullopt;  // ended early
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

}  // namespace vk::config
