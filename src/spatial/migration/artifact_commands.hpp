#pragma once
// The migration's artifact import: one legacy source of a run stored as an
// encrypted artifact of the run's project, bound to the run, to the run's
// backed-up source value and to the legacy source registry. The checks that
// the import verification uses again are public.
#include <optional>
#include <string_view>

#include "framework/invocation.hpp"
#include "json/value.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"
#include "store/store_error.hpp"

namespace vk::migration {

// The metadata binding of a migration artifact, every failure VALIDATION: the
// payload is an object of exactly "migrationVersion" (the unsigned 1),
// "inventoryChecksum" (`inventory_checksum`), "sourceKey" (a registry key),
// "sourceChecksum" (64 lower-case hex digits), "parsedStatus" ("VALID",
// "MALFORMED" or "CONFLICTING"), "role" (the key's registry role, one of
// ATTACHMENT, REFERENCED_ARTIFACT, ALTERNATE_GEOMETRY) and "value"; the kind
// is the role's (LEGACY_ATTACHMENT, LEGACY_REFERENCE, RECOVERY), the label
// exactly the registry description, the engine version
// "legacy-vastu-migration-v1"; the provenance is an object of exactly
// "migrationVersion" (the unsigned 1), "inventoryChecksum", "sourceKey" and
// "sourceChecksum", equal to the payload's. Pure; any thread.
[[nodiscard]] spatial::SpatialResult<void> check_migration_artifact_metadata(
    std::string_view inventory_checksum, const spatial::ArtifactPutInput& input);

// The parts of an artifact the metadata binding reads, borrowed.
struct MigrationArtifactFields {
  std::string_view kind;
  std::string_view label;
  std::string_view engine_version;
  const json::Value& payload;
  const json::Value& engine_provenance;
};

// The same binding for an artifact that is not a put input (a stored one,
// read back and opened).
[[nodiscard]] spatial::SpatialResult<void> check_migration_artifact_metadata(
    std::string_view inventory_checksum, const MigrationArtifactFields& artifact);

// The first source result, in registry order, whose key, checksum, parsed
// status and role equal the payload's string members of the same names; none
// when there is none or `payload` is not such an object.
[[nodiscard]] const LegacySourceResult* find_migration_source_result(
    const std::vector<LegacySourceResult>& sources, const json::Value& payload) noexcept;

// The owner's stored artifact `artifact_id` (hidden project or not) when the
// owner's ACTIVE run `run_id` of `inventory_checksum` names its project and
// stands at REVISIONS_IMPORTED, ARTIFACTS_IMPORTED or VERIFIED; otherwise
// none. One hold of the store lock; the store's errors unchanged.
[[nodiscard]] store::StoreResult<std::optional<store::StoredArtifact>>
check_migration_artifact_stage(const spatial::SpatialRepository& repository,
                               std::string_view owner_id, std::string_view run_id,
                               std::string_view inventory_checksum, std::string_view artifact_id);

// The current key envelope of the owner's project `project_id` (no visibility
// rule) when the owner's ACTIVE run `run_id` of `inventory_checksum` names it
// and stands between PROJECT_CREATED and VERIFIED; otherwise none. One hold
// of the store lock; the store's errors unchanged.
[[nodiscard]] store::StoreResult<std::optional<store::ProjectKeyEnvelope>>
load_migration_project_key(const spatial::SpatialRepository& repository, std::string_view owner_id,
                           std::string_view run_id, std::string_view inventory_checksum,
                           std::string_view project_id);

// The replay of a migration put: none when the run holds no stored artifact
// of this id (check_migration_artifact_stage); otherwise the stored artifact
// opened under the run's project key and compared with `input` as the
// ordinary put compares a repeat: the stored artifact when identical,
// CONFLICT when not, INTEGRITY when it does not open or the run's project
// has no key envelope; a store error mapped by its kind.
[[nodiscard]] spatial::SpatialResult<std::optional<spatial::SpatialArtifact>>
migration_artifact_put_core(const spatial::SpatialRepository& repository,
                            const store::MigrationAccessInput& access,
                            const spatial::ArtifactPutInput& input);

// Command `spatial_migration_artifact_put`, arguments `access`
// (MigrationAccessInput) and `input` (ArtifactPutInput): the ordinary put's
// field rules, the input against the access, the metadata binding, then,
// with the repository open, the source bound to the run's opened backup
// (its value equal to the backed-up one; an attachment only with the floor
// plan and no attachment warning), the replay, and the sealed insert under
// the run. Answers the artifact's JSON with the input's payload; LOCKED,
// VALIDATION, CONFLICT or INTEGRITY.
void spatial_migration_artifact_put(framework::Invocation invocation);

}  // namespace vk::migration
