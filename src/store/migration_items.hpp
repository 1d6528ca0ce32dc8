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

// Stores `item` (PENDING, no destination, no warnings) for the owner's run
// and returns it as built. In order:
//  - Invalid "migration item identifier is invalid" when the id is not
//    migration_item_id of run, source key and checksum;
//  - Invalid "new migration items must start pending" for another status or
//    a JSON text;
//  then under the store lock, in one deferred transaction:
//  - the owner's run (none: NotFound "not found"), its resolution exactly
//    "ACTIVE" (else migration_resolution_conflict; the stage is not looked at);
//  - an item of the run for the source key: an identical one is returned as
//    stored and the transaction committed, with no further check; any
//    difference is migration_item_replay_mismatch;
//  - an item with this id elsewhere: migration_item_replay_mismatch;
//  - the key's position in the legacy source table (none: Invalid "migration
//    item source is invalid"), which must be after every recorded key's
//    (else migration_item_source_order_conflict);
//  - the run's item count, which must stay below its sourceCount (else
//    migration_item_replay_mismatch);
//  - the insert.
// SQLite failures are store_error_from_sqlite's. Any failure leaves the table
// as it was. Blocks while it waits in line for the store lock.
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

// Moves the owner's item from `expected_status` to `next_status` with its
// destination, warnings and update time, once, and returns the item as read
// back. In order:
//  - migration_item_status_conflict unless expected is "PENDING" and next is
//    "IMPORTED", "RECOVERY_ONLY" or "SKIPPED_AMBIGUOUS";
//  - Invalid "migration item disposition evidence is missing" unless the
//    warning text reads as an array of strings and the destination text as
//    an object whose "recoveryReference" is a string not blank (Unicode white
//    space); for IMPORTED with exactly one other member, "revisionId" or
//    "artifactId", a string not blank; otherwise with no other member and a
//    warning text;
//  then under the store lock, in one deferred transaction:
//  - the owner's item, then its run (either gone: NotFound "not found"); the
//    run ACTIVE (else migration_resolution_conflict);
//  - the recovery reference is the run's backup (else Invalid "migration item
//    recovery reference is invalid");
//  - for IMPORTED, the named revision or artifact belongs to the run's
//    project (else migration_destination_missing; a run without project
//    matches nothing);
//  - an item already at `next_status` is an identical repeat when its
//    destination text (both absent counts as equal), warning text (must be
//    stored) and update time are byte-equal: it is returned as stored;
//    otherwise migration_item_replay_mismatch;
//  - an item at `expected_status` is moved by a compare-and-set on its
//    status (no row changed: migration_item_status_conflict) and read back;
//  - any other status: migration_item_status_conflict.
// SQLite failures are store_error_from_sqlite's. Any failure leaves the row
// as it was. Blocks while it waits in line for the store lock.
[[nodiscard]] StoreResult<MigrationItem> transition_migration_item(
    LocalStore& store, const MigrationItemTransition& transition);

}  // namespace vk::store
