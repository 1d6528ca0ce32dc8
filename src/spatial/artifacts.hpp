#pragma once
// Encrypted artifacts: sealing a payload into its one chunk under the
// project's key, opening it again with every check, the record returned to
// the interface, and the command `spatial_artifact_get`.
//
// A chunk key is derived from the project key anew for every sealing and
// opening and wiped when the call ends; every plaintext lives in wiped
// storage. The synchronous operations hold no locks and may run on any
// thread; those taking the repository take the store lock for one statement
// and release it before returning (the caller holds the state's lock).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_bytes.hpp"
#include "framework/invocation.hpp"
#include "json/secret_value.hpp"
#include "json/value.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/project_rows.hpp"
#include "store/store_error.hpp"

namespace vk::spatial {

inline constexpr std::uint32_t kChunkEncryptionVersion = 1;
inline constexpr std::size_t kChunkNonceSize = 12;
inline constexpr std::size_t kChunkTagSize = 16;
inline constexpr std::uint64_t kChunkIndex = 0;

using StoredArtifact = store::StoredArtifact;
using ChunkNonce = std::array<std::uint8_t, kChunkNonceSize>;

// The one chunk of an artifact (index 0): the AES-256-GCM ciphertext of the
// whole plaintext followed by its tag, under a fresh random nonce.
struct ArtifactChunk {
  std::vector<std::uint8_t> ciphertext;
  std::uint32_t encryption_version = kChunkEncryptionVersion;
  ChunkNonce nonce{};
};

// A chunk as stored in a row, read in place.
struct ArtifactChunkView {
  std::span<const std::uint8_t> ciphertext;
  std::uint32_t encryption_version = kChunkEncryptionVersion;
  std::span<const std::uint8_t, kChunkNonceSize> nonce;
};

// The associated data of a chunk: the chunk label, the encryption version 1
// (32-bit), the project id, the artifact id and the chunk index 0 (64-bit),
// length-prefixed; 49 bytes plus the two ids. Validation for an id of 2^32
// bytes or more.
[[nodiscard]] SpatialResult<std::vector<std::uint8_t>> chunk_associated_data(
    std::string_view project_id, std::string_view artifact_id);

// Seals `plaintext` for the artifact under a chunk key derived from the
// 32-byte project key. The ciphertext is 16 bytes longer than the plaintext;
// the plaintext is read in place and never copied. Failures: INTEGRITY
// (project key size, derivation, random source, encryption), VALIDATION
// (associated data).
[[nodiscard]] SpatialResult<ArtifactChunk> seal_artifact_chunk(ByteSpan project_key,
                                                               std::string_view project_id,
                                                               std::string_view artifact_id,
                                                               ByteSpan plaintext);

// Opens a chunk sealed for this project and artifact id. An encryption
// version other than 1 fails before any key is derived. Failures: INTEGRITY
// (version, project key size, derivation, a ciphertext shorter than the tag,
// a tag that does not verify, so also a chunk presented under another
// project or artifact id), VALIDATION (associated data).
[[nodiscard]] SpatialResult<SecretBytes> open_artifact_chunk(ByteSpan project_key,
                                                             std::string_view project_id,
                                                             std::string_view artifact_id,
                                                             const ArtifactChunkView& chunk);

// The artifact as the interface sees it. Its payload is a plaintext, wiped
// with the record.
struct SpatialArtifact {
  std::string artifact_id;
  std::string owner_id;
  std::string project_id;
  std::string revision_id;
  std::string kind;
  std::string label;
  json::SecretValue payload;
  std::string checksum;
  std::string created_at;
};

// The owner's visible artifact with this id (none for another owner's, or
// one of a deleted or hidden project), read under the store lock. Failure:
// the store's error, for the caller to map.
[[nodiscard]] store::StoreResult<std::optional<StoredArtifact>> load_artifact_row(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view artifact_id);

// The payload of `row`, opened with the envelope of the row's own key
// version (read under the store lock); no such envelope is INTEGRITY, a store
// error is mapped by spatial_error_from_store. Then decrypt_artifact_payload.
[[nodiscard]] SpatialResult<json::SecretValue> decrypt_artifact(const SpatialRepository& repository,
                                                                const StoredArtifact& row);

// The payload of `row` under `envelope`, each check INTEGRITY, in this order:
// the envelope is the row's project and key version; the ciphertext's SHA-256
// equals the stored checksum (before any key work); the envelope opens; the
// row's encryption version fits 32 bits unsigned and its nonce is 12 bytes;
// the chunk opens; the plaintext is one JSON document. The project key and
// the plaintext are wiped on every path.
[[nodiscard]] SpatialResult<json::SecretValue> decrypt_artifact_payload(
    ByteSpan root_key, const StoredArtifact& row, const store::ProjectKeyEnvelope& envelope);

// The record of `row` and its payload; the label is member "label" of the
// stored manifest, which must parse as a JSON object whose "label" is a
// string (other members are ignored): else INTEGRITY.
[[nodiscard]] SpatialResult<SpatialArtifact> artifact_record_from_row(StoredArtifact&& row,
                                                                      json::SecretValue payload);

// Appends the record as one compact JSON object: "artifactId", "ownerId",
// "projectId", "revisionId", "kind", "label", "payload", "checksum",
// "createdAt", in this order; the payload in compact form. A payload that
// cannot be written (it never came from a reader) is a broken invariant.
void write_artifact_json(std::string& out, const SpatialArtifact& artifact);
// The record's JSON in a new buffer; the record is released.
[[nodiscard]] std::string artifact_record_to_json(SpatialArtifact&& artifact);
// As above, with `payload_text` (the payload's compact text, already at hand)
// written in place of the record's payload, which is not read.
[[nodiscard]] std::string artifact_record_to_json(SpatialArtifact&& artifact,
                                                  std::string_view payload_text);

// Command `spatial_artifact_get`: arguments `ownerId` and `artifactId`
// (texts). Answers the owner's visible artifact, or null when there is none;
// LOCKED (caller not "main", repository locked), VALIDATION (an id fails the
// request-text rule), INTEGRITY (any stored part that does not read or open)
// or the mapped store error.
void spatial_artifact_get(framework::Invocation invocation);

}  // namespace vk::spatial
