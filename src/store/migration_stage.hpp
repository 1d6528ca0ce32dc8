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

// Moves the owner's run from `expected` to `next` in one deferred
// transaction under the store lock and returns it as read back, or returns
// the run untouched when it already stands at `next` (a repeat). The pair of
// stages itself is the caller's to check.
// Errors: NotFound (run); migration_inventory_conflict (another inventory);
// migration_stage_conflict (not ACTIVE, or at neither stage);
// migration_stage_replay_mismatch (a repeat with another updated_at);
// check_stage_prerequisites'; SQLite failures as store_error_from_sqlite. Any
// failure rolls back. Blocks while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationRun> advance_migration_stage(LocalStore& store,
                                                                const MigrationStageStep& step);

// Rolls the owner's run back for good (resolution ROLLED_BACK, the reference
// recorded, updated_at set; the stage kept) in one deferred transaction under
// the store lock, and returns it as read back; a repeat with the same
// reference and updated_at returns the stored run.
// Errors: NotFound (run); migration_restore_verification_mismatch (inventory
// checksum differs from `restored_inventory_checksum`, repeats included);
// migration_resolution_conflict (rolled back otherwise, or not ACTIVE);
// migration_recovery_reference_missing (no such backup of this run);
// check_rollback_allowed's; SQLite failures as store_error_from_sqlite. Any
// failure rolls back. Blocks while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationRun> roll_back_migration_run(
    LocalStore& store, std::string_view owner_id, std::string_view run_id,
    std::string_view recovery_reference, std::string_view restored_inventory_checksum,
    std::string_view updated_at);

}  // namespace vk::store
