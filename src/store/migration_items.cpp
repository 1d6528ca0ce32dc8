#include "store/migration_items.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "store/column_reader.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"
#include "store/transaction.hpp"

namespace vk::store {
namespace {

constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kActive = "ACTIVE";

constexpr std::string_view kRecordedKeysSql =
    "SELECT source_key FROM spatial_migration_items WHERE run_id = ?1";
constexpr std::string_view kItemCountSql =
    "SELECT COUNT(*) FROM spatial_migration_items WHERE run_id = ?1";
constexpr std::string_view kInsertItemSql =
    "INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, "
    "destination_json, warning_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

StoreError invalid(std::string_view message) {
  return StoreError::make(StoreErrorKind::Invalid, message);
}

StoreResult<std::vector<std::string>> recorded_source_keys(Connection& connection,
                                                           std::string_view run_id) {
  auto statement = connection.prepare(kRecordedKeysSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, {run_id}); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  auto rows =
      collect_rows<std::string>(*statement, [](const RowReader& row) { return row.text(0); });
  if (!rows) return unexpected(store_error_from_sqlite(rows.error()));
  return std::move(*rows);
}

StoreResult<std::int64_t> item_count(Connection& connection, std::string_view run_id) {
  auto count = query_optional_row<std::int64_t>(connection, kItemCountSql, {run_id},
                                                [](const RowReader& row) { return row.int64(0); });
  if (!count) return unexpected(std::move(count.error()));
  return count->value_or(0);
}

// Steps 4 to 11 inside the transaction; the caller commits on success.
StoreResult<MigrationItem> record_in_transaction(Connection& connection, std::string_view owner_id,
                                                 const MigrationItem& item) {
  auto run = load_migration_run(connection, owner_id, item.run_id);
  if (!run) return unexpected(std::move(run.error()));
  if (!*run) return unexpected(StoreError::make(StoreErrorKind::NotFound, msg::kNotFound));
  if ((*run)->resolution != kActive)
    return unexpected(migration_conflict(kMigrationResolutionConflict));

  // A repeat is settled before the order and count checks, so the same call
  // still succeeds after later sources were recorded or the run was filled.
  auto same_source =
      load_migration_item_by_source(connection, owner_id, item.run_id, item.source_key);
  if (!same_source) return unexpected(std::move(same_source.error()));
  if (*same_source) {
    if (!migration_items_equal(**same_source, item))
      return unexpected(migration_conflict(kMigrationItemReplayMismatch));
    return std::move(**same_source);
  }
  auto same_id = load_migration_item(connection, owner_id, item.id);
  if (!same_id) return unexpected(std::move(same_id.error()));
  if (*same_id) return unexpected(migration_conflict(kMigrationItemReplayMismatch));

  const auto role = legacy_source_role(item.source_key);
  if (!role) return unexpected(invalid(msg::kMigrationItemSourceInvalid));
  auto recorded = recorded_source_keys(connection, item.run_id);
  if (!recorded) return unexpected(std::move(recorded.error()));
  if (check_migration_item_source_order(*recorded, role->first))
    return unexpected(migration_conflict(kMigrationItemSourceOrderConflict));

  auto count = item_count(connection, item.run_id);
  if (!count) return unexpected(std::move(count.error()));
  if (*count >= (*run)->source_count)
    return unexpected(migration_conflict(kMigrationItemReplayMismatch));

  auto inserted =
      execute_write(connection, kInsertItemSql,
                    {item.id, item.run_id, item.source_key, item.source_checksum, item.status,
                     item.destination_json, item.warning_json, item.updated_at});
  if (!inserted) return unexpected(std::move(inserted.error()));
  return item;
}

}  // namespace

bool migration_items_equal(const MigrationItem& a, const MigrationItem& b) noexcept {
  return a.id == b.id && a.run_id == b.run_id && a.source_key == b.source_key &&
         a.source_checksum == b.source_checksum && a.status == b.status &&
         a.destination_json == b.destination_json && a.warning_json == b.warning_json &&
         a.updated_at == b.updated_at;
}

bool check_migration_item_source_order(std::span<const std::string> recorded,
                                       std::size_t position) noexcept {
  for (const std::string& key : recorded) {
    const auto role = legacy_source_role(key);
    if (!role || role->first >= position) return true;
  }
  return false;
}

StoreResult<MigrationItem> record_migration_item(LocalStore& store, std::string_view owner_id,
                                                 const MigrationItem& item) {
  if (migration_item_id(item.run_id, item.source_key, item.source_checksum) != item.id)
    return unexpected(invalid(msg::kMigrationItemIdInvalid));
  if (item.status != kPending || item.destination_json || item.warning_json)
    return unexpected(invalid(msg::kMigrationItemsStartPending));
  return run_store_transaction(store, [&](Connection& connection) {
    return record_in_transaction(connection, owner_id, item);
  });
}

}  // namespace vk::store
