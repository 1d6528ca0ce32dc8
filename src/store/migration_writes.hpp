#pragma once
// The store operations that open a migration run and store its backup. Each
// takes the store lock itself and does all its writes in one deferred
// transaction, rolled back on any failure before the lock is released; the
// caller holds the repository state's lock shared and has checked the input's
// form. Both block while they wait in line for the store lock.
#include <string_view>

#include "store/local_store.hpp"
#include "store/migration_rows.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Conflict reasons (migration_conflict) of these operations.
inline constexpr std::string_view kMigrationReplayMismatch = "migration_replay_mismatch";
inline constexpr std::string_view kMigrationResolutionConflict = "migration_resolution_conflict";
inline constexpr std::string_view kMigrationBackupConflict = "migration_backup_conflict";
inline constexpr std::string_view kMigrationStageConflict = "migration_stage_conflict";

// The largest number of legacy sources a run may expect.
inline constexpr std::int64_t kMaxMigrationSourceCount = 1024;

// Records the run at INVENTORIED, ACTIVE, without project, with updated_at =
// created_at, and returns it as read back. When the owner already has a run
// of this inventory checksum, the request is a replay if that run has the
// same id, source count and created_at (bytes): the stored run is returned as
// it is now, whatever its stage and resolution, and nothing is written; any
// other difference is the Conflict migration_replay_mismatch.
// Errors: Invalid "migration source count is invalid" (a count outside 1 to
// 1024, before the lock is taken); the insert's SQLite failure, among them
// the primary key of a run id that another owner or inventory holds
// (Internal); NotFound when the inserted run does not read back.
[[nodiscard]] StoreResult<MigrationRun> begin_migration_run(LocalStore& store,
                                                            const MigrationBeginInput& input);

// Inserts the run's one backup and moves the run from INVENTORIED to
// BACKUP_COMPLETE with updated_at = the backup's created_at, together. In
// order: the owner's run (none: NotFound); its resolution ACTIVE (else the
// Conflict migration_resolution_conflict); no backup yet (else
// migration_backup_conflict, which the caller settles by reading back); the
// stage INVENTORIED (else migration_stage_conflict); the insert (a backup id
// already used, by any run: the SQLite failure); the compare-and-set of the
// stage (no row changed: migration_stage_conflict).
[[nodiscard]] StoreResult<void> store_migration_backup(LocalStore& store, std::string_view owner_id,
                                                       const MigrationBackup& backup);

}  // namespace vk::store
