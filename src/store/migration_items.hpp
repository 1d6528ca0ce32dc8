#pragma once
// The store's write of a new migration item, with the checks that keep a
// run's items one per present source, in the order of the legacy source
// table, never more than the run expects, and only while the run is active.
#include <cstddef>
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

}  // namespace vk::store
