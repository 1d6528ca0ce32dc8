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
// transaction under the store lock, taken here and released before returning
// (the caller holds the state's lock, never the store lock). A replay of an
// identical row returns the stored row and writes nothing. `migration` given:
// the row must carry the run's migration metadata, and its project may be
// still hidden by that run.
// Errors: Invalid kMigrationArtifactMetadataInvalid (metadata that does not
// bind the row to the run); NotFound when the revision is not one of the
// owner's visible project (migration: of the run's project at
// REVISIONS_IMPORTED..VERIFIED); a conflict "artifact_replay_mismatch" for an
// id already used with other columns (migration: also
// kMigrationArtifactStageConflict after REVISIONS_IMPORTED); SQLite failures
// as store_error_from_sqlite. Every failure rolls the transaction back.
// Blocks while it waits in line for the store lock.
[[nodiscard]] store::StoreResult<store::StoredArtifact> insert_spatial_artifact(
    const SpatialRepository& repository, store::StoredArtifact row,
    const ArtifactMigrationContext* migration = nullptr);

// True when every one of the sixteen columns is byte-equal.
[[nodiscard]] bool artifact_rows_equal(const store::StoredArtifact& a,
                                       const store::StoredArtifact& b) noexcept;

}  // namespace vk::spatial
