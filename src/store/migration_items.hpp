#pragma once
// The store's write of a new migration item, with the checks that keep a
// run's items one per present source, in the order of the legacy source
// table, never more than the run expects, and only while the run is active.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/local_store.hpp"
#include "store/migration_rows.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Conflict reasons (migration_conflict) of record_migration_item.
inline constexpr std::string_view kMigrationItemReplayMismatch = "migration_item_replay_mismatch";
inline constexpr std::string_view kMigrationItemSourceOrderConflict =
    "migration_item_source_order_conflict";
// Conflict reasons of transition_migration_item (with the replay mismatch
// above and kMigrationResolutionConflict).
inline constexpr std::string_view kMigrationItemStatusConflict = "migration_item_status_conflict";
inline constexpr std::string_view kMigrationDestinationMissing = "migration_destination_missing";

// True when all eight fields are equal (bytes); two absent JSON texts are
// equal, an absent and a present one are not.
[[nodiscard]] bool migration_items_equal(const MigrationItem& a, const MigrationItem& b) noexcept;

// True when an item at table position `position` would break the order of
// the run's `recorded` source keys: some key is not in the legacy source
// table, or stands at `position` or after it. Stops at the first such key.
[[nodiscard]] bool check_migration_item_source_order(std::span<const std::string> recorded,
                                                     std::size_t position) noexcept;

// Stores `item` (PENDING, no destination, no warnings) for the owner's ACTIVE
// run, in one deferred transaction under the store lock, and returns it as
// built; an identical item already recorded for its source key is returned as
// stored.
// Errors: Invalid "migration item identifier is invalid", "new migration
// items must start pending", "migration item source is invalid"; NotFound
// (run); migration_resolution_conflict; migration_item_replay_mismatch (a
// different item for the key or the id, or the run's sourceCount reached);
// migration_item_source_order_conflict; SQLite failures as
// store_error_from_sqlite. Any failure leaves the table as it was. Blocks
// while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationItem> record_migration_item(LocalStore& store,
                                                               std::string_view owner_id,
                                                               const MigrationItem& item);

// An item read together with its run and the run's backup.
struct MigrationItemEvidence {
  MigrationRun run;
  MigrationItem item;
  MigrationBackup backup;
};

// The owner's item `item_id` with its run and that run's backup, in one
// statement, only while the run is ACTIVE: none when the owner has no such
// item, the run is rolled back or has no backup. The caller holds the store
// lock.
[[nodiscard]] StoreResult<std::optional<MigrationItemEvidence>> load_migration_item_evidence(
    Connection& connection, std::string_view owner_id, std::string_view item_id);

// A settled outcome for a PENDING item. The JSON values are compact texts as
// the command wrote them; absent texts are NULL in the store.
struct MigrationItemTransition {
  std::string owner_id;
  std::string item_id;
  std::string expected_status;
  std::string next_status;
  std::optional<std::string> destination_json;
  std::optional<std::string> warning_json;  // absent reads as "[]" for the shape check
  std::string updated_at;
};

// Moves the owner's PENDING item to `next_status` ("IMPORTED",
// "RECOVERY_ONLY" or "SKIPPED_AMBIGUOUS") with its destination, warnings and
// update time, in one deferred transaction under the store lock, and returns
// the item as read back; an identical repeat returns the stored item.
// Errors: migration_item_status_conflict (another move or status); Invalid
// "migration item disposition evidence is missing" (destination or warnings
// of the wrong shape); NotFound (item or run); migration_resolution_conflict
// (run not ACTIVE); Invalid "migration item recovery reference is invalid";
// migration_destination_missing; migration_item_replay_mismatch; SQLite
// failures as store_error_from_sqlite. Any failure leaves the row as it was.
// Blocks while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationItem> transition_migration_item(
    LocalStore& store, const MigrationItemTransition& transition);

}  // namespace vk::store
