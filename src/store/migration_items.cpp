#include "store/migration_items.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "json/text_rules.hpp"
#include "store/column_reader.hpp"
#include "store/migration_json.hpp"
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
constexpr std::string_view kImported = "IMPORTED";
constexpr std::string_view kRecoveryOnly = "RECOVERY_ONLY";
constexpr std::string_view kSkippedAmbiguous = "SKIPPED_AMBIGUOUS";

constexpr std::string_view kItemEvidenceSql =
    "SELECT run.id, run.owner_id, run.project_id, run.inventory_checksum, run.source_count, "
    "run.stage, run.resolution, run.rollback_reference, run.created_at, run.updated_at, "
    "item.id, item.run_id, item.source_key, item.source_checksum, item.status, "
    "item.destination_json, item.warning_json, item.updated_at, backup.id, backup.run_id, "
    "backup.encryption_version, backup.algorithm, backup.nonce, backup.ciphertext, "
    "backup.checksum, backup.verified_at, backup.created_at FROM spatial_migration_items AS "
    "item JOIN spatial_migration_runs AS run ON run.id = item.run_id JOIN "
    "spatial_migration_backups AS backup ON backup.run_id = run.id WHERE run.owner_id = ?1 AND "
    "item.id = ?2 AND run.resolution = 'ACTIVE'";
constexpr std::string_view kBackupOfRunExistsSql =
    "SELECT EXISTS(SELECT 1 FROM spatial_migration_backups AS backup WHERE backup.run_id = ?1 "
    "AND backup.id = ?2)";
constexpr std::string_view kRevisionOfProjectExistsSql =
    "SELECT EXISTS(SELECT 1 FROM spatial_revisions AS revision WHERE revision.project_id = ?1 "
    "AND revision.id = ?2)";
constexpr std::string_view kArtifactOfProjectExistsSql =
    "SELECT EXISTS(SELECT 1 FROM spatial_artifacts AS artifact WHERE artifact.owner_id = ?1 AND "
    "artifact.project_id = ?2 AND artifact.id = ?3)";
constexpr std::string_view kTransitionItemSql =
    "UPDATE spatial_migration_items SET status = ?1, destination_json = ?2, warning_json = ?3, "
    "updated_at = ?4 WHERE id = ?5 AND status = ?6";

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

DbResult<MigrationItemEvidence> map_item_evidence_row(const RowReader& row) {
  // The run's ten columns, then the item's eight, then the backup's nine.
  constexpr int kItemFirst = 10;
  constexpr int kBackupFirst = kItemFirst + 8;
  auto run = map_migration_run_row(row);
  if (!run) return unexpected(std::move(run.error()));
  auto item = map_migration_item_row(row.from_column(kItemFirst));
  if (!item) return unexpected(std::move(item.error()));
  auto backup = map_backup_row(row.from_column(kBackupFirst));
  if (!backup) return unexpected(std::move(backup.error()));
  return MigrationItemEvidence{std::move(*run), std::move(*item), std::move(*backup)};
}

// 1 when the EXISTS query finds its row; a NULL parameter matches nothing.
StoreResult<std::int64_t> exists(Connection& connection, std::string_view sql,
                                 std::initializer_list<SqlParam> params) {
  auto found = query_optional_row<std::int64_t>(connection, sql, params,
                                                [](const RowReader& row) { return row.int64(0); });
  if (!found) return unexpected(std::move(found.error()));
  return found->value_or(0);
}

// The members of a destination that the transaction checks against the
// tables, read from its text by the guard before the transaction.
struct DestinationRefs {
  std::string recovery_reference;
  std::optional<std::string> revision_id;
  std::optional<std::string> artifact_id;
};

// A string member that is not blank; none for any other value or none.
std::optional<std::string> filled_text(const json::Value& object, std::string_view key) {
  const json::Value* value = migration_json::member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& text = value->get_ref<const std::string&>();
  if (is_blank(text)) return std::nullopt;
  return text;
}

// The guard on the evidence texts; none when they lack the required shape.
std::optional<DestinationRefs> read_destination_refs(const MigrationItemTransition& transition) {
  const auto warnings = migration_json::parse(transition.warning_json.value_or("[]"));
  if (!warnings || !warnings->is_array()) return std::nullopt;
  for (const json::Value& warning : *warnings) {
    if (!warning.is_string()) return std::nullopt;
  }
  if (!transition.destination_json) return std::nullopt;
  const auto destination = migration_json::parse(*transition.destination_json);
  if (!destination || !destination->is_object()) return std::nullopt;
  auto reference = filled_text(*destination, "recoveryReference");
  if (!reference) return std::nullopt;
  DestinationRefs refs{std::move(*reference), filled_text(*destination, "revisionId"),
                       filled_text(*destination, "artifactId")};
  if (transition.next_status == kImported) {
    if (destination->size() != 2 || refs.revision_id.has_value() == refs.artifact_id.has_value())
      return std::nullopt;
  } else if (destination->size() != 1 || !transition.warning_json) {
    return std::nullopt;
  }
  return refs;
}

// Steps 4 to 10 inside the transaction; the caller commits on success.
StoreResult<MigrationItem> transition_in_transaction(Connection& connection,
                                                     const MigrationItemTransition& transition,
                                                     const DestinationRefs& refs) {
  auto item = load_migration_item(connection, transition.owner_id, transition.item_id);
  if (!item) return unexpected(std::move(item.error()));
  if (!*item) return unexpected(StoreError::make(StoreErrorKind::NotFound, msg::kNotFound));
  auto run = load_migration_run(connection, transition.owner_id, (*item)->run_id);
  if (!run) return unexpected(std::move(run.error()));
  if (!*run) return unexpected(StoreError::make(StoreErrorKind::NotFound, msg::kNotFound));
  if ((*run)->resolution != kActive)
    return unexpected(migration_conflict(kMigrationResolutionConflict));

  auto backup = exists(connection, kBackupOfRunExistsSql, {(*run)->id, refs.recovery_reference});
  if (!backup) return unexpected(std::move(backup.error()));
  if (*backup != 1) return unexpected(invalid(msg::kMigrationItemRecoveryRefInvalid));

  if (transition.next_status == kImported) {
    const std::optional<std::string>& project_id = (*run)->project_id;
    StoreResult<std::int64_t> named = 0;
    if (refs.revision_id) {
      named = exists(connection, kRevisionOfProjectExistsSql, {project_id, *refs.revision_id});
    } else if (refs.artifact_id) {
      named = exists(connection, kArtifactOfProjectExistsSql,
                     {transition.owner_id, project_id, *refs.artifact_id});
    }
    if (!named) return unexpected(std::move(named.error()));
    if (*named != 1) return unexpected(migration_conflict(kMigrationDestinationMissing));
  }

  MigrationItem& stored = **item;
  if (stored.status == transition.next_status) {
    if (stored.destination_json != transition.destination_json || !stored.warning_json ||
        stored.warning_json != transition.warning_json ||
        stored.updated_at != transition.updated_at)
      return unexpected(migration_conflict(kMigrationItemReplayMismatch));
    return std::move(stored);
  }
  if (stored.status != transition.expected_status)
    return unexpected(migration_conflict(kMigrationItemStatusConflict));
  auto changed =
      execute_write(connection, kTransitionItemSql,
                    {transition.next_status, transition.destination_json, transition.warning_json,
                     transition.updated_at, transition.item_id, transition.expected_status});
  if (!changed) return unexpected(std::move(changed.error()));
  if (*changed != 1) return unexpected(migration_conflict(kMigrationItemStatusConflict));
  auto moved = load_migration_item(connection, transition.owner_id, transition.item_id);
  if (!moved) return unexpected(std::move(moved.error()));
  if (!*moved) return unexpected(StoreError::make(StoreErrorKind::NotFound, msg::kNotFound));
  return std::move(**moved);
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

// The checks run in this order, so that the first failing one names the error:
//  - the id is migration_item_id of run, source key and checksum; the status
//    is PENDING with no JSON text;
//  then under the store lock:
//  - the owner's run, its resolution exactly "ACTIVE" (the stage is not
//    looked at);
//  - an item of the run for the source key: an identical one is returned as
//    stored, with no further check, so that a retried call succeeds;
//  - an item with this id elsewhere;
//  - the key's position in the legacy source table, which must be after
//    every recorded key's;
//  - the run's item count, which must stay below its sourceCount.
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

StoreResult<std::optional<MigrationItemEvidence>> load_migration_item_evidence(
    Connection& connection, std::string_view owner_id, std::string_view item_id) {
  return query_optional_row<MigrationItemEvidence>(connection, kItemEvidenceSql,
                                                   {owner_id, item_id}, map_item_evidence_row);
}

// The checks run in this order, so that the first failing one names the error:
//  - the status pair, then the evidence: the warning text reads as an array of
//    strings and the destination text as an object whose "recoveryReference"
//    is a string not blank (Unicode white space); for IMPORTED with exactly
//    one other member, "revisionId" or "artifactId", a string not blank;
//    otherwise with no other member and a warning text;
//  then under the store lock:
//  - the owner's item, then its run, which must be ACTIVE;
//  - the recovery reference is the run's backup;
//  - for IMPORTED, the named revision or artifact belongs to the run's
//    project (a run without project matches nothing);
//  - an item already at `next_status` is an identical repeat when its
//    destination text (both absent counts as equal), warning text (must be
//    stored) and update time are byte-equal;
//  - an item at `expected_status` is moved by a compare-and-set on its
//    status, so that a concurrent move shows as a status conflict.
StoreResult<MigrationItem> transition_migration_item(LocalStore& store,
                                                     const MigrationItemTransition& transition) {
  const std::string_view next = transition.next_status;
  if (transition.expected_status != kPending ||
      (next != kImported && next != kRecoveryOnly && next != kSkippedAmbiguous))
    return unexpected(migration_conflict(kMigrationItemStatusConflict));
  const auto refs = read_destination_refs(transition);
  if (!refs) return unexpected(invalid(msg::kMigrationItemEvidenceMissing));
  return run_store_transaction(store, [&](Connection& connection) {
    return transition_in_transaction(connection, transition, *refs);
  });
}

}  // namespace vk::store
