#pragma once
// The store operations that move a migration run on its last steps: a stage
// advance and the rollback, each deciding and writing in one deferred
// transaction under the store lock (taken here), and the read of a run's
// items in the order of the legacy source table that the import verification
// walks. The caller holds the repository state's lock shared and has checked
// the input's form; every refusal is migration_conflict with one of the
// reasons below, which never leaves the store error.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/local_store.hpp"
#include "store/migration_guards.hpp"
#include "store/migration_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Conflict reasons of these operations (besides migration_stage_conflict and
// migration_resolution_conflict of migration_writes.hpp and the guards').
inline constexpr std::string_view kMigrationInventoryConflict = "migration_inventory_conflict";
inline constexpr std::string_view kMigrationStageReplayMismatch = "migration_stage_replay_mismatch";
inline constexpr std::string_view kMigrationRestoreVerificationMismatch =
    "migration_restore_verification_mismatch";
inline constexpr std::string_view kMigrationRecoveryReferenceMissing =
    "migration_recovery_reference_missing";

// The owner's run's items, in the order of the legacy source table (keys
// outside it last), ties by item id. One statement on the caller's
// connection; the caller holds the store lock.
[[nodiscard]] StoreResult<std::vector<MigrationItem>> load_migration_items_in_source_order(
    Connection& connection, std::string_view owner_id, std::string_view run_id);

// One step of a run, as the stage advance asks for it.
struct MigrationStageStep {
  std::string_view owner_id;
  std::string_view run_id;
  std::string_view inventory_checksum;
  MigrationStage expected = MigrationStage::ProjectCreated;
  MigrationStage next = MigrationStage::RevisionsImported;
  // Handed to the prerequisites as the caller's project; never written.
  std::optional<std::string> project_id;
  std::string_view updated_at;
  // The run's present sources in table order, for the prerequisites.
  std::span<const ExpectedSource> sources;
};

// Moves the owner's run from `expected` to `next` and returns it as read
// back, or returns the run untouched when it already stands at `next` (a
// repeat). Inside the transaction, in order:
//  - the run (none: NotFound "not found"); its inventory checksum the step's
//    (else migration_inventory_conflict);
//  - at `next` already: ACTIVE (else migration_stage_conflict), updated_at
//    byte-equal (else migration_stage_replay_mismatch), the prerequisites of
//    `next` (check_stage_prerequisites); committed without a write;
//  - at `expected` and ACTIVE: the prerequisites of `next`, then the
//    compare-and-set of stage and updated_at, which keeps the project the
//    run already names (no row changed: migration_stage_conflict); the run is
//    read back (none: NotFound);
//  - anything else: migration_stage_conflict.
// The pair of stages itself is the caller's to check. SQLite failures are
// store_error_from_sqlite's; any failure rolls back. Blocks while it waits in
// line for the store lock.
[[nodiscard]] StoreResult<MigrationRun> advance_migration_stage(LocalStore& store,
                                                                const MigrationStageStep& step);

// Rolls the owner's run back for good (resolution ROLLED_BACK, the reference
// recorded, updated_at set; the stage kept) and returns it as read back.
// Inside the transaction, in order:
//  - the run (none: NotFound "not found"); its inventory checksum equal to
//    `restored_inventory_checksum` (else
//    migration_restore_verification_mismatch, also for a repeat);
//  - already ROLLED_BACK: a repeat when the stored reference and updated_at
//    are byte-equal to the request's, committed without a write and the run
//    returned; otherwise migration_resolution_conflict;
//  - `recovery_reference` names a backup of this run and owner (else
//    migration_recovery_reference_missing);
//  - check_rollback_allowed;
//  - the write, guarded by resolution ACTIVE (no row changed:
//    migration_resolution_conflict); the run is read back (none: NotFound).
// SQLite failures are store_error_from_sqlite's; any failure rolls back.
// Blocks while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationRun> roll_back_migration_run(
    LocalStore& store, std::string_view owner_id, std::string_view run_id,
    std::string_view recovery_reference, std::string_view restored_inventory_checksum,
    std::string_view updated_at);

}  // namespace vk::store
