#pragma once
// The one write path of the artifacts table, shared by the artifact put and
// the legacy migration's artifact import.
#include <string_view>

#include "spatial/spatial_repository.hpp"
#include "store/project_rows.hpp"
#include "store/store_error.hpp"

namespace vk::spatial {

// What the legacy migration's import adds to an insert (its run, and the
// binding of the artifact to it). Defined by the migration subsystem; an
// insert without it is an ordinary one.
struct ArtifactMigrationContext;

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
