#pragma once
// The one write path of the artifacts table, shared by the artifact put and
// the legacy migration's artifact import.
#include <string>
#include <string_view>

#include "spatial/spatial_repository.hpp"
#include "store/project_rows.hpp"
#include "store/store_error.hpp"

namespace vk::spatial {

// The run a legacy migration's artifact import writes for. Plain texts, so
// that this layer needs nothing of the migration library; an insert without it
// is an ordinary one.
struct ArtifactMigrationContext {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
};

// The one refusal of the migration metadata check.
inline constexpr std::string_view kMigrationArtifactMetadataInvalid =
    "migration artifact metadata is invalid";
// The conflict reason of a new migration artifact after the import stage.
inline constexpr std::string_view kMigrationArtifactStageConflict =
    "migration_artifact_stage_conflict";
// The engine version every migration artifact carries.
inline constexpr std::string_view kMigrationEngineVersion = "legacy-vastu-migration-v1";

// The conflict reason of an identifier already used with other columns.
inline constexpr std::string_view kArtifactReplayMismatch = "artifact_replay_mismatch";

// Stores `row` (all sixteen columns as given) for its owner, in one deferred
// transaction under the store lock, which is taken here and released before
// returning (the caller holds the state's lock, never the store lock).
// Ordinary insert (`migration` null), in this order:
//  1. the row's revision must be a revision of the row's project, and that
//     project the owner's and visible (not deleted, not hidden by a migration
//     run); else NotFound "not found";
//  2. when the owner already has a visible artifact with the row's id: the
//     stored row when every column is byte-equal to `row`, nothing written;
//     otherwise repository_conflict "artifact_replay_mismatch";
//  3. otherwise the row is inserted and returned.
// Migration insert (`migration` given), in this order:
//  1. before the store lock: the row's provenance is an object of exactly
//     "migrationVersion" (the unsigned 1), "inventoryChecksum" (the
//     context's), "sourceKey" (a key of the store's legacy source table whose
//     role maps to a kind: ATTACHMENT to LEGACY_ATTACHMENT,
//     REFERENCED_ARTIFACT to LEGACY_REFERENCE, ALTERNATE_GEOMETRY to
//     RECOVERY, equal to the row's kind) and "sourceChecksum" (64 characters
//     of 0-9/a-f); the engine version is kMigrationEngineVersion; else
//     Invalid kMigrationArtifactMetadataInvalid;
//  2. the context's ACTIVE run of this inventory names the row's project,
//     which is not deleted and holds the row's revision, and stands at
//     REVISIONS_IMPORTED, ARTIFACTS_IMPORTED or VERIFIED; else NotFound;
//  3. the owner's artifact with the row's id, hidden project or not: as in
//     the ordinary step 2 when there is one (the conflict made by
//     migration_conflict);
//  4. otherwise the row is inserted only at REVISIONS_IMPORTED, else
//     migration_conflict "migration_artifact_stage_conflict".
// Every SQLite failure (begin, an insert refused by a key, commit) is the
// error of store_error_from_sqlite; every failure rolls the transaction back.
// Blocks while it waits in line for the store lock.
[[nodiscard]] store::StoreResult<store::StoredArtifact> insert_spatial_artifact(
    const SpatialRepository& repository, store::StoredArtifact row,
    const ArtifactMigrationContext* migration = nullptr);

// True when every one of the sixteen columns is byte-equal.
[[nodiscard]] bool artifact_rows_equal(const store::StoredArtifact& a,
                                       const store::StoredArtifact& b) noexcept;

}  // namespace vk::spatial
