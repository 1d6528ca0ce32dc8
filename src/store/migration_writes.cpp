/*
 * Opens a migration run for an inventory and later attaches its backup, each in a single
 * transaction. A run is looked up by owner and inventory checksum, so a repeated begin returns the
 * row already there instead of adding a second. The backup call needs that run ACTIVE and still at
 * its first stage; it inserts the backup row and moves the stage together, so neither is kept
 * without the other.
 */
#include "store/migration_writes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "store/column_reader.hpp"
#include "store/migration_queries.hpp"
#include "store/transaction.hpp"

namespace vk::store {
namespace {

constexpr std::string_view kRunOfInventorySql =
    "SELECT id, owner_id, project_id, inventory_checksum, source_count, stage, resolution, "
    "rollback_reference, created_at, updated_at FROM spatial_migration_runs "
    "WHERE owner_id = ?1 AND inventory_checksum = ?2";

// ?5 fills both created_at and updated_at, so a new run starts with the two equal. The project and
// the rollback reference are left to the column defaults.
constexpr std::string_view kInsertRunSql =
    "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum, source_count, stage, "
    "resolution, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, 'INVENTORIED', 'ACTIVE', ?5, ?5)";

constexpr std::string_view kInsertBackupSql =
    "INSERT INTO spatial_migration_backups (id, run_id, encryption_version, algorithm, nonce, "
    "ciphertext, checksum, verified_at, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

constexpr std::string_view kBackupCompleteSql =
    "UPDATE spatial_migration_runs SET stage = 'BACKUP_COMPLETE', updated_at = ?1 "
    "WHERE id = ?2 AND owner_id = ?3 AND stage = 'INVENTORIED' AND resolution = 'ACTIVE'";

constexpr std::string_view kActive = "ACTIVE";

StoreError not_found() { return StoreError::make(StoreErrorKind::NotFound, msg::kNotFound); }

StoreResult<std::optional<MigrationRun>> run_of_inventory(Connection& connection,
                                                          std::string_view owner_id,
                                                          std::string_view inventory_checksum) {
  auto statement = connection.prepare(kRunOfInventorySql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  return query_migration_run_row(*statement, owner_id, inventory_checksum);
}

}  // namespace

StoreResult<MigrationRun> begin_migration_run(LocalStore& store, const MigrationBeginInput& input) {
  // Both ends are allowed: 1 and 1024 pass, 0 and 1025 are refused.
  if (input.source_count < 1 || input.source_count > kMaxMigrationSourceCount)
    return unexpected(StoreError::make(StoreErrorKind::Invalid, msg::kMigrationSourceCountInvalid));
  return run_store_transaction(
      store, [&input](Connection& connection) -> StoreResult<MigrationRun> {
        auto found = run_of_inventory(connection, input.owner_id, input.inventory_checksum);
        if (!found) return unexpected(std::move(found.error()));
        if (*found) {
          MigrationRun& run = **found;
          // updated_at is left out of the comparison because later steps change it: a begin
          // repeated after the backup was stored still matches. With source_count 5 in the stored
          // run and 6 in the request, the same inventory is a mismatch.
          if (run.id != input.run_id || run.source_count != input.source_count ||
              run.created_at != input.created_at)
            return unexpected(migration_conflict(kMigrationReplayMismatch));
          return std::move(run);
        }
        auto inserted = execute_write(connection, kInsertRunSql,
                                      {input.run_id, input.owner_id, input.inventory_checksum,
                                       input.source_count, input.created_at});
        if (!inserted) return unexpected(std::move(inserted.error()));
        // Reading the row back gives the caller the columns that the statement or the schema
        // filled in.
        auto stored = load_migration_run(connection, input.owner_id, input.run_id);
        if (!stored) return unexpected(std::move(stored.error()));
        if (!*stored) return unexpected(not_found());
        return std::move(**stored);
      });
}

StoreResult<void> store_migration_backup(LocalStore& store, std::string_view owner_id,
                                         const MigrationBackup& backup) {
  return run_store_transaction(store, [&](Connection& connection) -> StoreResult<void> {
    auto run = load_migration_run(connection, owner_id, backup.run_id);
    if (!run) return unexpected(std::move(run.error()));
    if (!*run) return unexpected(not_found());
    if ((*run)->resolution != kActive)
      return unexpected(migration_conflict(kMigrationResolutionConflict));
    auto existing = load_migration_backup(connection, owner_id, backup.run_id);
    if (!existing) return unexpected(std::move(existing.error()));
    // Has to come before the stage test. After a first successful call the run stands at
    // BACKUP_COMPLETE, so with the two tests swapped a repeat would be reported as a stage
    // conflict and the caller would not learn that a backup exists.
    if (*existing) return unexpected(migration_conflict(kMigrationBackupConflict));
    if ((*run)->stage != MigrationStage::Inventoried)
      return unexpected(migration_conflict(kMigrationStageConflict));
    auto inserted = execute_write(connection, kInsertBackupSql,
                                  {backup.id, backup.run_id, backup.encryption_version,
                                   backup.algorithm, std::span<const std::uint8_t>(backup.nonce),
                                   std::span<const std::uint8_t>(backup.ciphertext),
                                   backup.checksum, backup.verified_at, backup.created_at});
    if (!inserted) return unexpected(std::move(inserted.error()));
    auto moved =
        execute_write(connection, kBackupCompleteSql, {backup.created_at, backup.run_id, owner_id});
    if (!moved) return unexpected(std::move(moved.error()));
    // The UPDATE tests stage and resolution again. If no row matched, the error returned here also
    // takes back the backup row inserted just above.
    if (*moved != 1) return unexpected(migration_conflict(kMigrationStageConflict));
    return {};
  });
}

}  // namespace vk::store
