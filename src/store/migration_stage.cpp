/*
 * Moves a migration run to its next stage, rolls a run back, and reads a run's items in a fixed
 * source order. Both changes follow one pattern inside run_store_transaction: load the run,
 * compare its inventory checksum, settle a repeat without writing, check the conditions, then run
 * an UPDATE that tests the state again and read the row back. A changed-row count other than one
 * becomes a conflict. The item read uses the caller's connection and opens no transaction of its
 * own.
 */
#include "store/migration_stage.hpp"

#include <cstdint>
#include <utility>

#include "store/column_reader.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"
#include "store/transaction.hpp"

namespace vk::store {
namespace {

// Compared with the resolution text read from the run. The SQL below spells the same words as
// literals, so both must change together.
constexpr std::string_view kActive = "ACTIVE";
constexpr std::string_view kRolledBack = "ROLLED_BACK";

// The join ties the items to the owner, so another owner's run id gives an empty list and no
// error. The CASE ranks the listed keys 0 to 11 and other keys 12: 'vk-vastu-cad' (2) comes before
// 'vk-vastu-graph' (3), while 'indexeddb:velkor-vastu/captures' (11) comes late although it would
// sort first by its letters.
constexpr std::string_view kItemsInSourceOrderSql =
    "SELECT item.id, item.run_id, item.source_key, item.source_checksum, item.status, "
    "item.destination_json, item.warning_json, item.updated_at "
    "FROM spatial_migration_items AS item "
    "JOIN spatial_migration_runs AS run ON run.id = item.run_id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 "
    "ORDER BY CASE item.source_key "
    "WHEN 'vk-vastu-floorplan' THEN 0 WHEN 'vk-vastu-plan' THEN 1 WHEN 'vk-vastu-cad' THEN 2 "
    "WHEN 'vk-vastu-graph' THEN 3 WHEN 'vk-vastu-property' THEN 4 "
    "WHEN 'vk-vastu-dosha-placements' THEN 5 WHEN 'vk-vastu-ayadi-dims' THEN 6 "
    "WHEN 'vk-vastu-remedy-checklist' THEN 7 WHEN 'vk-vastu-plan-compare' THEN 8 "
    "WHEN 'vk-vastu-3d-capture' THEN 9 WHEN 'vk-vastu-world-jobs' THEN 10 "
    "WHEN 'indexeddb:velkor-vastu/captures' THEN 11 ELSE 12 END ASC, item.id ASC";

// ?1 next, ?2 the run's own project (or NULL), ?3 updated_at, ?4 run,
// ?5 owner, ?6 expected, ?7 inventory checksum.
constexpr std::string_view kAdvanceStageSql =
    "UPDATE spatial_migration_runs SET stage = ?1, project_id = COALESCE(project_id, ?2), "
    "updated_at = ?3 WHERE id = ?4 AND owner_id = ?5 AND stage = ?6 AND resolution = 'ACTIVE' "
    "AND inventory_checksum = ?7";

// EXISTS gives one row holding 1 or 0. The backup must belong to the named run and that run to the
// owner, or the answer is 0.
constexpr std::string_view kBackupOwnedSql =
    "SELECT EXISTS(SELECT 1 FROM spatial_migration_backups AS backup "
    "JOIN spatial_migration_runs AS owned_run ON owned_run.id = backup.run_id "
    "WHERE backup.run_id = ?1 AND backup.id = ?2 AND owned_run.owner_id = ?3)";

constexpr std::string_view kRollBackSql =
    "UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK', rollback_reference = ?1, "
    "updated_at = ?2 WHERE id = ?3 AND owner_id = ?4 AND resolution = 'ACTIVE'";

StoreError not_found() { return StoreError::make(StoreErrorKind::NotFound, msg::kNotFound); }

StoreResult<MigrationRun> require_run(Connection& connection, std::string_view owner_id,
                                      std::string_view run_id) {
  auto run = load_migration_run(connection, owner_id, run_id);
  if (!run) return unexpected(std::move(run.error()));
  if (!*run) return unexpected(not_found());
  return std::move(**run);
}

StoreResult<MigrationRun> advance_in_transaction(Connection& connection,
                                                 const MigrationStageStep& step) {
  auto run = require_run(connection, step.owner_id, step.run_id);
  if (!run) return run;
  if (run->inventory_checksum != step.inventory_checksum)
    return unexpected(migration_conflict(kMigrationInventoryConflict));
  const std::optional<std::string>& project_id = step.project_id;

  // The repeat must be recognised before the comparison with step.expected. With expected
  // ProjectCreated and next RevisionsImported, the first call leaves the run at RevisionsImported,
  // so a retry would fail the test below if it got that far.
  if (run->stage == step.next) {
    if (run->resolution != kActive) return unexpected(migration_conflict(kMigrationStageConflict));
    // The advance stores the request's updated_at in the run, so equal text here marks the same
    // request sent again.
    if (run->updated_at != step.updated_at)
      return unexpected(migration_conflict(kMigrationStageReplayMismatch));
    // Checked again although nothing will be written, so a repeat succeeds only while the
    // prerequisites of the stage still hold.
    if (auto held = check_stage_prerequisites(connection, step.owner_id, step.run_id, step.sources,
                                              step.next, project_id);
        !held)
      return unexpected(std::move(held.error()));
    return run;
  }
  if (run->stage != step.expected || run->resolution != kActive)
    return unexpected(migration_conflict(kMigrationStageConflict));

  if (auto held = check_stage_prerequisites(connection, step.owner_id, step.run_id, step.sources,
                                            step.next, project_id);
      !held)
    return unexpected(std::move(held.error()));
  // The values follow the order ?1 to ?7. The second is the project read from the run, not
  // step.project_id, so a project named only by the request never reaches the row.
  auto changed =
      execute_write(connection, kAdvanceStageSql,
                    {migration_stage_text(step.next), run->project_id, step.updated_at, step.run_id,
                     step.owner_id, migration_stage_text(step.expected), step.inventory_checksum});
  if (!changed) return unexpected(std::move(changed.error()));
  // Zero changed rows means the run no longer matches the state read above. The error returned
  // here also makes the transaction roll back.
  if (*changed != 1) return unexpected(migration_conflict(kMigrationStageConflict));
  return require_run(connection, step.owner_id, step.run_id);
}

StoreResult<MigrationRun> roll_back_in_transaction(Connection& connection,
                                                   std::string_view owner_id,
                                                   std::string_view run_id,
                                                   std::string_view recovery_reference,
                                                   std::string_view restored_inventory_checksum,
                                                   std::string_view updated_at) {
  auto run = require_run(connection, owner_id, run_id);
  if (!run) return run;
  if (run->inventory_checksum != restored_inventory_checksum)
    return unexpected(migration_conflict(kMigrationRestoreVerificationMismatch));
  // A finished rollback is settled ahead of the backup lookup and check_rollback_allowed, so a
  // repeat depends only on what the run recorded. The same reference with a different updated_at
  // is still a resolution conflict.
  if (run->resolution == kRolledBack) {
    if (run->rollback_reference == recovery_reference && run->updated_at == updated_at) return run;
    return unexpected(migration_conflict(kMigrationResolutionConflict));
  }

  auto owned = query_optional_row<std::int64_t>(connection, kBackupOwnedSql,
                                                {run_id, recovery_reference, owner_id},
                                                [](const RowReader& row) { return row.int64(0); });
  if (!owned) return unexpected(std::move(owned.error()));
  // A missing row counts as 0, like a backup that was not found, so only an explicit 1 goes on.
  if (owned->value_or(0) != 1)
    return unexpected(migration_conflict(kMigrationRecoveryReferenceMissing));
  if (auto allowed = check_rollback_allowed(connection, *run, recovery_reference); !allowed)
    return unexpected(std::move(allowed.error()));

  auto changed =
      execute_write(connection, kRollBackSql, {recovery_reference, updated_at, run_id, owner_id});
  if (!changed) return unexpected(std::move(changed.error()));
  if (*changed != 1) return unexpected(migration_conflict(kMigrationResolutionConflict));
  return require_run(connection, owner_id, run_id);
}

}  // namespace

StoreResult<std::vector<MigrationItem>> load_migration_items_in_source_order(
    Connection& connection, std::string_view owner_id, std::string_view run_id) {
  auto statement = connection.prepare(kItemsInSourceOrderSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, {owner_id, run_id}); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  auto rows = collect_rows<MigrationItem>(*statement, map_migration_item_row);
  if (!rows) return unexpected(store_error_from_sqlite(rows.error()));
  return std::move(*rows);
}

// Inside the transaction, in order:
//  - the run; its inventory checksum the step's;
//  - at `next` already: ACTIVE, updated_at byte-equal, the prerequisites of
//    `next`; committed without a write;
//  - at `expected` and ACTIVE: the prerequisites of `next`, then the
//    compare-and-set of stage and updated_at, which keeps the project the
//    run already names and turns a concurrent move into a stage conflict; the
//    run is read back.
StoreResult<MigrationRun> advance_migration_stage(LocalStore& store,
                                                  const MigrationStageStep& step) {
  // The step holds string views and is captured by reference, so the strings behind it must stay
  // alive until this call returns.
  return run_store_transaction(
      store, [&step](Connection& connection) { return advance_in_transaction(connection, step); });
}

// Inside the transaction, in order:
//  - the run; its inventory checksum equal to `restored_inventory_checksum`;
//  - already ROLLED_BACK: a repeat when the stored reference and updated_at
//    are byte-equal to the request's, committed without a write;
//  - `recovery_reference` names a backup of this run and owner;
//  - check_rollback_allowed;
//  - the write, guarded by resolution ACTIVE so that a concurrent resolution
//    shows as a conflict; the run is read back.
StoreResult<MigrationRun> roll_back_migration_run(LocalStore& store, std::string_view owner_id,
                                                  std::string_view run_id,
                                                  std::string_view recovery_reference,
                                                  std::string_view restored_inventory_checksum,
                                                  std::string_view updated_at) {
  return run_store_transaction(store, [&](Connection& connection) {
    return roll_back_in_transaction(connection, owner_id, run_id, recovery_reference,
                                    restored_inventory_checksum, updated_at);
  });
}

}  // namespace vk::store
