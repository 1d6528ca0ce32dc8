#pragma once
// The command `spatial_artifact_put`: stores one encrypted artifact of an
// owner, bound to a revision of one of the owner's visible projects, sealed
// under the project's current key. A repeat of the same request answers the
// stored artifact; an identifier reused with other content is a conflict.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "json/secret_value.hpp"
#include "json/value.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"

namespace vk::spatial {

// Compact JSON size limits, inclusive.
inline constexpr std::size_t kMaxArtifactPayloadBytes = 16U * 1024U * 1024U;
inline constexpr std::size_t kMaxArtifactProvenanceBytes = 32U * 1024U;
inline constexpr std::size_t kMaxArtifactLabelBytes = 200;

// The `input` argument of the put (and of the migration's artifact import).
// Move-only, since its payload is a plaintext that is wiped with it; copying
// it is `clone_artifact_put_input`.
struct ArtifactPutInput {
  std::string artifact_id;
  std::string owner_id;
  std::string project_id;
  std::string revision_id;
  std::string kind;
  std::string label;
  json::SecretValue payload;  // any JSON value, null included
  std::string engine_version;
  json::Value engine_provenance;  // any JSON value, null included
  std::string created_at;
};

// Reads the record from an object with exactly the ten keys "artifactId",
// "ownerId", "projectId", "revisionId", "kind", "label", "payload",
// "engineVersion", "engineProvenance", "createdAt" (a null payload or
// provenance is present), or from the array of the ten values in that order.
// Shape only; the field rules are check_artifact_put_input's. The failure is
// the reader's text (value_reader.hpp), naming "struct ArtifactPutInput".
[[nodiscard]] Expected<ArtifactPutInput, std::string> deserialize_artifact_put_input(
    const json::Value& value);
// The same reader, taking the payload and the provenance over from `value`
// instead of copying them (they are left null there).
[[nodiscard]] Expected<ArtifactPutInput, std::string> take_artifact_put_input(json::Value& value);

[[nodiscard]] ArtifactPutInput clone_artifact_put_input(const ArtifactPutInput& input);

// The field rules, in this order, each failure VALIDATION: ownerId (safe
// text), projectId (identifier), artifactId (request text), revisionId
// (version-7 uuid), kind, engineVersion (request texts), label (not blank
// once trimmed of Unicode white space, at most 200 bytes untrimmed, no
// control character), the compact size of payload (16 MiB) and of
// engineProvenance (32 KiB), createdAt (RFC 3339). The payload is measured,
// not written.
[[nodiscard]] SpatialResult<void> check_artifact_put_input(const ArtifactPutInput& input);

// The owner's visible artifact with the input's id compared with the input:
// none when there is none; the stored artifact (its decrypted payload, its
// manifest's label) when it is identical; otherwise CONFLICT. Identical
// means: a manifest that is exactly {"label": label}; project, revision, kind
// and engine version byte-equal; created and updated time both byte-equal to
// createdAt; provenance and payload equal as JSON values (1 and 1.0 differ,
// member order does not). A stored part that does not read or open is
// INTEGRITY; a store error is mapped by spatial_error_from_store.
[[nodiscard]] SpatialResult<std::optional<SpatialArtifact>> replay_existing_artifact(
    const SpatialRepository& repository, const ArtifactPutInput& input);

// The stored artifact `stored` with its opened `payload` compared with the
// input as replay_existing_artifact compares them: the record when identical,
// otherwise CONFLICT; a manifest or provenance text that does not read is
// INTEGRITY.
[[nodiscard]] SpatialResult<SpatialArtifact> replay_stored_artifact(StoredArtifact&& stored,
                                                                    json::SecretValue payload,
                                                                    const ArtifactPutInput& input);

// The row of a checked input: its payload written once as compact text
// (VALIDATION when it cannot be; the text is wiped once sealed) and sealed under the project key
// that `envelope` wraps (its failures unchanged), the manifest {"label"}, the
// compact provenance, created and updated time both createdAt, the envelope's
// key version. The project key is wiped before this returns.
[[nodiscard]] SpatialResult<StoredArtifact> seal_artifact_row(
    const SpatialRepository& repository, const ArtifactPutInput& input,
    const store::ProjectKeyEnvelope& envelope);

// Stores a checked input in the open repository (no replay check first):
// seals the payload under the project's current key and inserts the row. A
// store conflict (an artifact of this id stored meanwhile) runs the replay
// check once more. Failures: VALIDATION (no visible project with a current
// envelope, a revision not of that project), INTEGRITY (an envelope that does
// not open, an id used by an artifact the owner cannot see, SQLite failures),
// CONFLICT. The project key and the plaintext are wiped on every path.
[[nodiscard]] SpatialResult<SpatialArtifact> put_fresh_artifact(const SpatialRepository& repository,
                                                                ArtifactPutInput&& input);

// Command `spatial_artifact_put`, one argument `input`. Answers the stored
// artifact's JSON; LOCKED (caller not "main", repository locked),
// VALIDATION, CONFLICT or INTEGRITY as above.
void spatial_artifact_put(framework::Invocation invocation);

}  // namespace vk::spatial

namespace vk::framework {

template <>
struct ArgReader<spatial::ArtifactPutInput> {
  static Expected<spatial::ArtifactPutInput, std::string> read(const nlohmann::json& value) {
    return spatial::deserialize_artifact_put_input(value);
  }
  static Expected<spatial::ArtifactPutInput, std::string> take(nlohmann::json& value) {
    return spatial::take_artifact_put_input(value);
  }
};

}  // namespace vk::framework
