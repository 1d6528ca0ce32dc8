#pragma once
// The two digests that every revision carries and the repository recomputes:
// the provenance digest (every provenance record of the snapshot with its owner
// and path) and the content hash (the revision's parent, snapshot, command ids,
// verification state and provenance digest). Both are `canonical_sha256_hex`
// of a document built here, so an author that builds the same document gets
// the same 64 lower-case hexadecimal digits.
//
// Every function is pure and re-entrant; it reads only its arguments.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "spatial/snapshot_validation.hpp"

namespace vk::spatial {

// One provenance record of a snapshot. `provenance` points into the snapshot,
// which must outlive the entry.
struct ProvenanceEntry {
  std::string owner;
  std::string path;
  const json::Value* provenance;
};

// The provenance digest of a snapshot that has passed `validate_snapshot`.
// A snapshot of another shape (no metadata object, no string `projectId`, a
// collection that is no array, an entity without a string `id`, an extension
// entry without a string `namespace` or an integer `version`, a missing
// `provenance`) fails, and so does a forbidden key or a non-finite number in
// any provenance record (with `CheckedByCaller`, a forbidden key may pass).
[[nodiscard]] SnapshotResult<std::string> compute_provenance_digest(
    const json::Value& snapshot, ForbiddenKeys keys = ForbiddenKeys::Check);

// The content hash: the digest of the six-key content document. A missing
// parent is written as null. Fails when the snapshot holds a forbidden key or a
// non-finite number.
[[nodiscard]] SnapshotResult<std::string> compute_content_hash(
    std::optional<std::string_view> parent_content_hash, const json::Value& snapshot,
    std::span<const std::string> ordered_command_ids, std::string_view verification_state,
    std::string_view provenance_digest);

// The content hash taken in pieces: the document's text before the snapshot
// is fed on construction, the snapshot's canonical text (already checked for
// forbidden keys) through `snapshot_digest` as it is written
// (json::to_compact_json_digesting_canonical), and the rest by `finish`. Feeding
// the whole canonical text gives `content_hash_of_canonical`. Move-only; one
// owner; spent by `finish`.
class ContentHasher {
 public:
  ContentHasher();

  [[nodiscard]] Sha256& snapshot_digest() noexcept { return digest_; }

  [[nodiscard]] std::string finish(std::optional<std::string_view> parent_content_hash,
                                   std::span<const std::string> ordered_command_ids,
                                   std::string_view verification_state,
                                   std::string_view provenance_digest) &&;

 private:
  Sha256 digest_;
};

// The same from the snapshot's canonical text, already written and checked
// for forbidden keys (json::to_compact_and_canonical_json). Never fails.
[[nodiscard]] std::string content_hash_of_canonical(
    std::optional<std::string_view> parent_content_hash, std::string_view canonical_snapshot,
    std::span<const std::string> ordered_command_ids, std::string_view verification_state,
    std::string_view provenance_digest);

// Appends one entry per element of `extensions`, in array order, owned by
// `owner` with the path "{path_prefix}/extensions/{namespace}@{version}/provenance".
// Fails when `extensions` is no array or an element has the wrong shape; the
// entries appended before the failure stay in `entries`.
[[nodiscard]] SnapshotResult<> collect_extension_provenance(std::vector<ProvenanceEntry>& entries,
                                                            std::string_view owner,
                                                            std::string_view path_prefix,
                                                            const json::Value& extensions);

}  // namespace vk::spatial
