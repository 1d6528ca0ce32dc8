#pragma once
// The import verification a run passes before it may stand at
// ARTIFACTS_IMPORTED or later: its recorded items are exactly the present
// sources of its own backup, and every artifact an item says it imported
// decrypts and carries, unchanged, the content of the source it claims.
// It only reads; the stage advance's transaction repeats the binding of
// items, report and artifacts in SQL before it writes.
#include <span>
#include <string_view>

#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// Verifies the items and imported artifacts of the owner's run `run` (as the
// caller first read it) against `sources`, the present sources of its opened
// backup in registry order. In order:
//  - the items, read in registry order: as many as `sources`, every source
//    matched by an item of its key and checksum, and the run has a project;
//    else CONFLICT;
//  - each IMPORTED item: a destination (none: CONFLICT) that reads as JSON
//    (else INTEGRITY); when it names an "artifactId" text, that artifact on
//    the run's migration path (REVISIONS_IMPORTED to VERIFIED), or at
//    LEGACY_HIDDEN as the owner's visible artifact (not found: CONFLICT),
//    decrypted with the run's current project key (a run outside
//    PROJECT_CREATED to VERIFIED: INTEGRITY) or, at LEGACY_HIDDEN, with the
//    envelope of its own key version (failures INTEGRITY); its source among
//    `sources` by key and checksum (none: CONFLICT); and
//    check_migration_artifact_evidence (artifact_evidence.hpp; else
//    INTEGRITY).
// Store errors are mapped by kind. Each read holds the store lock on its own;
// the caller holds the state's lock shared.
[[nodiscard]] spatial::SpatialResult<void> verify_migration_import(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    std::string_view inventory_checksum, const store::MigrationRun& run,
    std::span<const LegacySourceResult> sources);

}  // namespace vk::migration
