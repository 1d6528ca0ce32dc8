#pragma once
// The migration revision: the one revision a legacy migration run writes,
// revision 1 of the run's project, holding the converted floor plan, and the
// report that says what became of every legacy source the run found present.
// The three checks run in the order metadata, contract, report, each only
// after the one before it passed, and after validate_revision_append: at the
// append, and again whenever a later step relies on the stored revision.
//
// All checks are pure and re-entrant; each failure is the one VALIDATION
// error and names no rule.
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "spatial/records.hpp"
#include "spatial/spatial_error.hpp"
#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"

namespace vk::migration {

inline constexpr std::string_view kMigrationRevisionReason =
    "Loss-safe import of legacy Vevir floorplan";
inline constexpr std::string_view kMigrationAdapter = "floorPlanV1ToSpatialProject";
inline constexpr std::string_view kMigrationCommandType = "snapshot.initialize";
inline constexpr std::string_view kMigrationIdempotencyPrefix = "legacy-vastu-initialize-";

// The owner, run, inventory checksum and project a step is bound to: the
// access argument of an append, or the run itself at a re-check.
using MigrationRunBinding = store::MigrationAccessInput;

// A stored revision and its command rows (in ordinal order) back to the append
// input they were made from: author, snapshot, engine provenance, report and
// every command's actor and payload read from their texts; the command ids,
// in row order, become the ordered command ids. INTEGRITY when any text does
// not read.
[[nodiscard]] spatial::SpatialResult<spatial::SpatialRevisionAppendInput> revision_input_from_rows(
    const store::StoredRevision& revision, std::span<const store::StoredCommand> commands);

// The snapshot's metadata agrees with `project` and the revision with the
// binding: project id, owner, organization (absent exactly when the project
// has none; null is not absent), title, locale, display unit, program,
// creation time, and an update time equal to the revision's creation time.
[[nodiscard]] spatial::SpatialResult<void> check_migration_metadata(
    const MigrationRunBinding& binding, const spatial::SpatialRevisionAppendInput& input,
    const store::SpatialProject& project);

// The revision, its one command and its engine provenance have the contract's
// fixed values, are bound to the floor plan (its `capturedAt`, compared as
// text) and to the backup snapshot's inventory checksum, and the snapshot
// passes check_converted_snapshot. `sources` are the backup's present source
// results in registry order; without a VALID floor plan among them nothing
// passes.
[[nodiscard]] spatial::SpatialResult<void> check_migration_revision_contract(
    const spatial::SpatialRevisionAppendInput& input, std::string_view backup_id,
    std::span<const LegacySourceResult> sources, std::string_view inventory_checksum);

// The report (none fails) agrees with the binding, the backup and `sources`
// entry by entry, in order: one entry per present source, its disposition and
// sorted warnings those the source's result calls for, its destination the
// backup and, for the floor plan alone, `revision_id`.
[[nodiscard]] spatial::SpatialResult<void> check_migration_report(
    const json::Value* report, const MigrationRunBinding& binding, std::string_view backup_id,
    std::string_view revision_id, std::span<const LegacySourceResult> sources,
    const std::optional<json::Value>& floor_plan);

// The three checks in their order, for a revision input and the run's opened
// backup.
[[nodiscard]] spatial::SpatialResult<void> check_migration_revision(
    const MigrationRunBinding& binding, const spatial::SpatialRevisionAppendInput& input,
    const store::SpatialProject& project, std::string_view backup_id,
    const ParsedPreMigrationSnapshot& backup);

}  // namespace vk::migration
