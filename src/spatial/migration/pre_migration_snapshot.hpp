#pragma once
// The pre-migration snapshot: the interface's description of the twelve legacy
// sources, re-derived here from the raw data. Every migration step that needs
// the snapshot parses it through `parse_pre_migration_snapshot`, whether it
// comes from the backup-store request, the run's backup or a recovery file.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "json/value.hpp"
#include "spatial/migration/legacy_sources.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::migration {

inline constexpr std::string_view kPreMigrationSnapshotKind = "VELKOR_LEGACY_VASTU_PRE_MIGRATION";
// The largest canonical text of a snapshot (16 MiB); one byte more is refused.
inline constexpr std::size_t kMaxSnapshotCanonicalBytes = 16u * 1024u * 1024u;

// The parse result of one PRESENT source.
struct LegacySourceResult {
  std::string source_key;
  std::string source_checksum;                                   // as declared, and verified
  LegacyParsedStatus parsed_status = LegacyParsedStatus::Valid;  // never Missing
  std::string_view role;                                         // the registry's role text
  std::vector<std::string> warnings;  // derived: [], ["PARSE_FAILED"] or one capture code
  // The source's value: what the content rules returned for a localStorage
  // source, the "indexedDbRecords" array for the IndexedDB source. None for a
  // MALFORMED source.
  std::optional<json::Value> parsed_content;
};

// What a successful parse hands its caller, who owns it.
struct ParsedPreMigrationSnapshot {
  // The canonical JSON text of the whole document (at most 16 MiB): the bytes
  // a run's backup seals and a recovery file carries. Wiped when dropped.
  SecretBytes canonical_bytes;
  // The SHA-256 of canonical_bytes, 64 lower-case hex digits.
  std::string snapshot_checksum;
  std::string inventory_checksum;
  // One result per PRESENT source, in registry order; missing sources have none.
  std::vector<LegacySourceResult> sources;
  // A copy of row 0's parsed content when that source is present and VALID.
  std::optional<json::Value> floor_plan;
};

// Parses and verifies `snapshot` against `expected_checksum`, the SHA-256 (64
// lower-case hex digits) its caller expects of the snapshot's canonical text.
// Content that breaks its key's rules, or raw bytes that are not well-formed
// UTF-16, is no failure: that source is MALFORMED with ["PARSE_FAILED"] and
// must have been declared so. The two capture rows (9 and 11), when both
// VALID, become CONFLICTING.
// Errors (the first failure ends the parse): INTEGRITY when the canonical
// text does not hash to `expected_checksum`; VALIDATION for a malformed
// checksum, a value with no canonical text, a text above 16 MiB, a wrong
// shape, kind or version, a broken entry rule, or a declared status, warning
// list or inventory checksum that differs from the derived one.
// Pure: reads only its arguments, no lock, any thread.
[[nodiscard]] spatial::SpatialResult<ParsedPreMigrationSnapshot> parse_pre_migration_snapshot(
    const json::Value& snapshot, std::string_view expected_checksum);

// Parses a snapshot read from `canonical`, a text that must be exactly the
// snapshot's canonical form (a backup's plaintext, a recovery file's): the
// canonical text is written once and compared with `canonical`, which is
// hashed once and becomes the result's canonical_bytes; then the rules of
// parse_pre_migration_snapshot apply against that hash. The snapshot is
// consumed: what the result keeps of it is moved out. Errors: VALIDATION
// when an object anywhere has a key that no JSON document may hold
// ("__proto__", "constructor", "prototype"); INTEGRITY for every other
// failure (not the canonical text, over 16 MiB, any rule of the snapshot).
// Pure; any thread.
[[nodiscard]] spatial::SpatialResult<ParsedPreMigrationSnapshot>
parse_canonical_pre_migration_snapshot(json::Value snapshot, SecretBytes canonical);

// True when `value` is an object with exactly the members `keys` (as many
// members as keys, every key present).
[[nodiscard]] bool check_exact_object_keys(const json::Value& value,
                                           std::initializer_list<std::string_view> keys);

// The capture image of a capture source's parsed content: `extract_capture_image`
// of the value, or, when that finds none and the value is an array, of its
// elements in order (one level only). Borrows from `value`.
[[nodiscard]] std::optional<std::string_view> find_capture_image(const json::Value& value) noexcept;

// The outcome of reading raw bytes as UTF-16 little-endian code units.
enum class Utf16Decode : unsigned char {
  Text,      // well-formed; the text is in `out` as UTF-8
  NotText,   // an unpaired surrogate
  OddLength  // a byte count that is not even
};

// Decodes `bytes` into `out` (replaced). On NotText and OddLength `out` is
// left empty. `out` is reserved once for the largest possible text, so a
// caller can wipe exactly what it holds.
[[nodiscard]] Utf16Decode decode_utf16le_text(std::span<const std::uint8_t> bytes,
                                              std::string& out);

// True when `value` is an array of strings equal to `texts` element by element.
[[nodiscard]] bool json_string_array_equals(const json::Value& value,
                                            std::span<const std::string> texts) noexcept;

}  // namespace vk::migration
