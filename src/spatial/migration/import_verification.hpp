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
// backup in registry order: every source has its item, and every IMPORTED
// item's artifact exists on the run's path, decrypts, matches its source and
// carries its evidence (check_migration_artifact_evidence).
// Errors: CONFLICT for a missing or extra item, a run without project, an
// IMPORTED item without destination, or an artifact or source not found;
// INTEGRITY for a destination that is not JSON, an artifact that does not
// decrypt or whose evidence does not hold, or a run outside PROJECT_CREATED
// to VERIFIED; store errors mapped by kind. Each read holds the store lock on
// its own; the caller holds the state's lock shared.
[[nodiscard]] spatial::SpatialResult<void> verify_migration_import(
    const spatial::SpatialRepository& repository, std::string_view owner_id,
    std::string_view inventory_checksum, const store::MigrationRun& run,
    std::span<const LegacySourceResult> sources);

}  // namespace vk::migration
