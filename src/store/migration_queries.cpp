/*
 * Reads the migration tables into plain records and checks a run's single imported revision before
 * handing it out. Most loads follow one path: a fixed statement filtered by owner, bound texts,
 * one step, and a mapper that reads columns by position, so each SELECT list and its mapper form a
 * pair. An absent row comes back as an empty optional, while SQLite and column failures become
 * store errors. load_migration_revision is stricter: it combines several reads and turns every
 * inconsistency into one conflict. The stage table links stored texts to enum values, and
 * migration_item_id derives an item's identifier from its inputs alone.
 */
#include "store/migration_queries.hpp"

#include <array>
#include <utility>

#include <sqlite3.h>

#include "common/sha256.hpp"
#include "store/project_queries.hpp"
#include "store/revision_append.hpp"

namespace vk::store {
namespace {

// Indexed by the numeric value of MigrationStage, so the order here must be the enum's order. For
// example, ProjectCreated has value 2 and kStageTexts[2] is "PROJECT_CREATED".
constexpr std::array<std::string_view, 7> kStageTexts{
    "INVENTORIED",        "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
    "ARTIFACTS_IMPORTED", "VERIFIED",        "LEGACY_HIDDEN",
};

// Shared by both item statements so that they yield the same eight columns for
// map_migration_item_row. The join to the run supplies owner_id for the WHERE clause that each
// statement adds.
#define VK_ITEM_COLUMNS                                                                        \
  "item.id, item.run_id, item.source_key, item.source_checksum, item.status, "                 \
  "item.destination_json, item.warning_json, item.updated_at FROM spatial_migration_items AS " \
  "item JOIN spatial_migration_runs AS run ON run.id = item.run_id "

// The column order is the index order of map_migration_run_row, 0 for id through 9 for updated_at.
constexpr std::string_view kLoadRunSql =
    "SELECT id, owner_id, project_id, inventory_checksum, source_count, stage, resolution, "
    "rollback_reference, created_at, updated_at FROM spatial_migration_runs "
    "WHERE owner_id = ?1 AND id = ?2";

constexpr std::string_view kLoadItemSql =
    "SELECT " VK_ITEM_COLUMNS "WHERE run.owner_id = ?1 AND item.id = ?2";

constexpr std::string_view kLoadItemBySourceSql =
    "SELECT " VK_ITEM_COLUMNS "WHERE run.owner_id = ?1 AND run.id = ?2 AND item.source_key = ?3";

#undef VK_ITEM_COLUMNS

// The owner is tested on the joined run, so a backup is found only through a run of that owner.
constexpr std::string_view kLoadBackupSql =
    "SELECT backup.id, backup.run_id, backup.encryption_version, backup.algorithm, "
    "backup.nonce, backup.ciphertext, backup.checksum, backup.verified_at, backup.created_at "
    "FROM spatial_migration_backups AS backup "
    "JOIN spatial_migration_runs AS run ON run.id = backup.run_id "
    "WHERE run.owner_id = ?1 AND run.id = ?2";

// Ends at "stage IN" on purpose: each user appends its own parenthesised stage list. Parameters ?1
// to ?4 are owner, run, inventory and project, in the order active_run_names_project binds them.
#define VK_ACTIVE_RUN_OF_PROJECT                                                             \
  "FROM spatial_migration_runs WHERE owner_id = ?1 AND id = ?2 AND inventory_checksum = ?3 " \
  "AND project_id = ?4 AND resolution = 'ACTIVE' AND stage IN "

constexpr std::string_view kCountRunsFromProjectCreatedSql =
    "SELECT COUNT(*) " VK_ACTIVE_RUN_OF_PROJECT
    "('PROJECT_CREATED', 'REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED')";
constexpr std::string_view kCountRunsFromRevisionsImportedSql =
    "SELECT COUNT(*) " VK_ACTIVE_RUN_OF_PROJECT
    "('REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED')";

#undef VK_ACTIVE_RUN_OF_PROJECT

// The join to spatial_revisions together with revision.id = ?5 ties the revision to the run's own
// project; a revision of another project gives no row.
constexpr std::string_view kArtifactImportStageSql =
    "SELECT run.stage FROM spatial_migration_runs AS run "
    "JOIN astro_vastu_projects AS project ON project.id = run.project_id "
    "JOIN spatial_revisions AS revision ON revision.project_id = project.id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 "
    "AND run.project_id = ?4 AND revision.id = ?5 AND run.resolution = 'ACTIVE' "
    "AND run.stage IN ('REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED') "
    "AND project.deleted_at IS NULL";

// The inner joins drop a run that has no backup or no project, so those cases look the same as a
// missing run. The subquery counts all revisions of the project, not just the active one, which
// lets the caller detect extra ones.
constexpr std::string_view kMigrationHeadSql =
    "SELECT run.project_id, run.inventory_checksum, backup.id, project.active_revision_id, "
    "project.active_revision_hash, project.active_revision_number, "
    "(SELECT COUNT(*) FROM spatial_revisions revision_count "
    "WHERE revision_count.project_id = project.id) "
    "FROM spatial_migration_runs AS run "
    "JOIN spatial_migration_backups AS backup ON backup.run_id = run.id "
    "JOIN astro_vastu_projects AS project ON project.id = run.project_id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND run.resolution = 'ACTIVE' "
    "AND project.owner_id = run.owner_id AND project.deleted_at IS NULL";

// Sorting by ordinal lets load_migration_revision compare each row's position with its ordinal and
// with the revision's own id list.
constexpr std::string_view kRevisionCommandsSql =
    "SELECT id, actor_json, user_id, device_id, idempotency_key, base_revision_hash, type, "
    "schema_version, normalized_payload_json, payload_hash, ordinal FROM spatial_commands "
    "WHERE project_id = ?1 AND result_revision_id = ?2 ORDER BY ordinal ASC";

// Part of the hashed bytes of every item identifier, so changing this text changes the identifier
// computed for the same inputs.
constexpr std::string_view kItemIdLabel = "vk-spatial-migration-item-v1";

// The row of kMigrationHeadSql. The active revision's id and hash are optional so that a project
// without a head still maps and is then refused as a contract breach, not as a column error.
struct MigrationHead {
  std::string project_id;
  std::string inventory_checksum;
  std::string backup_id;
  std::optional<std::string> active_revision_id;
  std::optional<std::string> active_revision_hash;
  std::int64_t active_revision_number = 0;
  std::int64_t revision_count = 0;
};

DbResult<MigrationHead> map_head_row(const RowReader& row) {
  MigrationHead head;
  FieldSink sink(row);
  sink.text(0, head.project_id);
  sink.text(1, head.inventory_checksum);
  sink.text(2, head.backup_id);
  sink.optional_text(3, head.active_revision_id);
  sink.optional_text(4, head.active_revision_hash);
  sink.int64(5, head.active_revision_number);
  sink.int64(6, head.revision_count);
  return sink.finish(std::move(head));
}

// Separates three outcomes: a failed step or mapping is an error, no row is an empty optional, and
// a row is mapped while the statement still stands on it. Further rows are not looked at.
template <class T>
StoreResult<std::optional<T>> step_first_row(Statement& statement, const RowMapper<T>& map_row) {
  auto row = statement.step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return std::optional<T>();
  auto mapped = map_row(RowReader(statement));
  if (!mapped) return unexpected(store_error_from_sqlite(mapped.error()));
  return std::optional<T>(std::move(*mapped));
}

// Writes the length as eight bytes, highest first, before the text. For "ab" that is seven zero
// bytes, then 2, then the two letters. The prefix keeps neighbouring parts apart: "ab" with "c"
// and "a" with "bc" would otherwise give the same bytes.
void append_length_prefixed(std::string& out, std::string_view part) {
  const auto length = static_cast<std::uint64_t>(part.size());
  for (int shift = 56; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((length >> shift) & 0xFFU));
  }
  out.append(part);
}

StoreError contract_invalid() { return repository_conflict(kMigrationRevisionContractInvalid); }

}  // namespace

// The value is used directly as an index, so it must be one of the seven enumerators.
std::string_view migration_stage_text(MigrationStage stage) noexcept {
  return kStageTexts[static_cast<std::size_t>(stage)];
}

// Casts the matching position back to the enum, which again relies on the table having the enum's
// order.
std::optional<MigrationStage> migration_stage_from_text(std::string_view text) noexcept {
  for (std::size_t i = 0; i < kStageTexts.size(); ++i) {
    if (kStageTexts[i] == text) return static_cast<MigrationStage>(i);
  }
  return std::nullopt;
}

// The returned role is a view into the constant table, so it stays valid after source_key is gone.
std::optional<std::pair<std::size_t, std::string_view>> legacy_source_role(
    std::string_view source_key) noexcept {
  for (std::size_t i = 0; i < kLegacySources.size(); ++i) {
    if (kLegacySources[i].key == source_key) return std::pair(i, kLegacySources[i].role);
  }
  return std::nullopt;
}

DbResult<MigrationStage> parse_stored_stage(std::string_view text) {
  if (auto stage = migration_stage_from_text(text)) return *stage;
  return unexpected(DbError{0, "unknown migration stage"});
}

DbResult<MigrationRun> map_migration_run_row(const RowReader& row) {
  MigrationRun run;
  // The stage is read as text first because it needs its own parse after the columns have been
  // collected.
  std::string stage;
  FieldSink sink(row);
  sink.text(0, run.id);
  sink.text(1, run.owner_id);
  sink.optional_text(2, run.project_id);
  sink.text(3, run.inventory_checksum);
  sink.int64(4, run.source_count);
  sink.text(5, stage);
  sink.text(6, run.resolution);
  sink.optional_text(7, run.rollback_reference);
  sink.text(8, run.created_at);
  sink.text(9, run.updated_at);
  auto mapped = sink.finish(std::move(run));
  if (!mapped) return mapped;
  auto parsed = parse_stored_stage(stage);
  if (!parsed) return unexpected(std::move(parsed.error()));
  // The run has been moved into the mapped result by now, so the stage has to be set there and not
  // on the local variable.
  mapped->stage = *parsed;
  return mapped;
}

DbResult<MigrationItem> map_migration_item_row(const RowReader& row) {
  MigrationItem item;
  FieldSink sink(row);
  sink.text(0, item.id);
  sink.text(1, item.run_id);
  sink.text(2, item.source_key);
  sink.text(3, item.source_checksum);
  sink.text(4, item.status);
  sink.optional_text(5, item.destination_json);
  sink.optional_text(6, item.warning_json);
  sink.text(7, item.updated_at);
  return sink.finish(std::move(item));
}

DbResult<MigrationBackup> map_backup_row(const RowReader& row) {
  MigrationBackup backup;
  FieldSink sink(row);
  sink.text(0, backup.id);
  sink.text(1, backup.run_id);
  sink.int64(2, backup.encryption_version);
  sink.text(3, backup.algorithm);
  sink.bytes(4, backup.nonce);
  sink.bytes(5, backup.ciphertext);
  sink.text(6, backup.checksum);
  sink.text(7, backup.verified_at);
  sink.text(8, backup.created_at);
  return sink.finish(std::move(backup));
}

// Works on a statement the caller prepared and still owns; the texts are bound in the order given,
// first to ?1 and second to ?2.
StoreResult<std::optional<MigrationRun>> query_migration_run_row(Statement& statement,
                                                                 std::string_view first,
                                                                 std::string_view second) {
  if (auto bound = bind_params(statement, {first, second}); !bound) {
    return unexpected(store_error_from_sqlite(bound.error()));
  }
  return step_first_row<MigrationRun>(statement, map_migration_run_row);
}

StoreResult<std::optional<MigrationItem>> query_migration_item_row(
    Statement& statement, std::span<const std::string_view> params) {
  // SQLite treats an unbound parameter as NULL, and a comparison with NULL matches nothing.
  // Without this check a missing value would look like an absent item instead of an error.
  if (sqlite3_bind_parameter_count(statement.handle()) != static_cast<int>(params.size())) {
    return unexpected(
        store_error_from_sqlite(DbError{0, "parameter count differs from the statement's"}));
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] goes to ?1.
    if (auto bound = statement.bind_text(static_cast<int>(i + 1), params[i]); !bound) {
      return unexpected(store_error_from_sqlite(bound.error()));
    }
  }
  return step_first_row<MigrationItem>(statement, map_migration_item_row);
}

StoreResult<std::optional<MigrationRun>> load_migration_run(Connection& connection,
                                                            std::string_view owner_id,
                                                            std::string_view run_id) {
  auto statement = connection.prepare(kLoadRunSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  return query_migration_run_row(*statement, owner_id, run_id);
}

StoreResult<std::optional<MigrationItem>> load_migration_item(Connection& connection,
                                                              std::string_view owner_id,
                                                              std::string_view item_id) {
  auto statement = connection.prepare(kLoadItemSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  // The order follows kLoadItemSql, owner first; swapped texts would still bind and simply find
  // nothing.
  const std::array<std::string_view, 2> params{owner_id, item_id};
  return query_migration_item_row(*statement, params);
}

StoreResult<std::optional<MigrationItem>> load_migration_item_by_source(
    Connection& connection, std::string_view owner_id, std::string_view run_id,
    std::string_view source_key) {
  auto statement = connection.prepare(kLoadItemBySourceSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  const std::array<std::string_view, 3> params{owner_id, run_id, source_key};
  return query_migration_item_row(*statement, params);
}

StoreResult<std::optional<MigrationBackup>> load_migration_backup(Connection& connection,
                                                                  std::string_view owner_id,
                                                                  std::string_view run_id) {
  return query_optional_row<MigrationBackup>(connection, kLoadBackupSql, {owner_id, run_id},
                                             map_backup_row);
}

StoreResult<bool> active_run_names_project(Connection& connection, const RunOfProject& run,
                                           ActiveRunProgress progress) {
  const std::string_view sql = progress == ActiveRunProgress::FromProjectCreated
                                   ? kCountRunsFromProjectCreatedSql
                                   : kCountRunsFromRevisionsImportedSql;
  auto count = query_optional_row<std::int64_t>(
      connection, sql, {run.owner_id, run.run_id, run.inventory_checksum, run.project_id},
      [](const RowReader& row) { return row.int64(0); });
  if (!count) return unexpected(std::move(count.error()));
  // COUNT(*) yields a row even when nothing matches, so a run that fails a condition arrives here
  // as 0 and gives false, not an error.
  return count->value_or(0) == 1;
}

StoreResult<std::optional<MigrationStage>> load_artifact_import_stage(
    Connection& connection, const RunOfProject& run, std::string_view revision_id) {
  return query_optional_row<MigrationStage>(
      connection, kArtifactImportStageSql,
      {run.owner_id, run.run_id, run.inventory_checksum, run.project_id, revision_id},
      [](const RowReader& row) -> DbResult<MigrationStage> {
        auto text = row.text(0);
        if (!text) return unexpected(std::move(text.error()));
        return parse_stored_stage(*text);
      });
}

// Checks go from the outside in: the head row, the revision it points to, the command ordinals,
// the command ids, and finally the content against what the migration writes. Later steps rely on
// earlier ones, for instance on the head's id being present before it is dereferenced.
StoreResult<MigrationRevisionBundle> load_migration_revision(Connection& connection,
                                                             std::string_view owner_id,
                                                             std::string_view run_id) {
  auto head = query_optional_row<MigrationHead>(connection, kMigrationHeadSql, {owner_id, run_id},
                                                map_head_row);
  if (!head) return unexpected(std::move(head.error()));
  // No row covers every filter and join of kMigrationHeadSql at once; the cause is not told apart.
  if (!*head) return unexpected(contract_invalid());
  const MigrationHead& h = **head;
  if (!h.active_revision_id || !h.active_revision_hash) return unexpected(contract_invalid());
  // Both tests are needed: the number shows that the head is revision 1, and the count shows that
  // no other revision exists beside it.
  if (h.active_revision_number != 1 || h.revision_count != 1) {
    return unexpected(contract_invalid());
  }

  auto revision = load_revision_row(connection, h.project_id, *h.active_revision_id);
  if (!revision) return unexpected(std::move(revision.error()));
  if (!*revision) return unexpected(contract_invalid());
  // The project row keeps its own copy of the active hash, and the two must agree.
  if ((*revision)->content_hash != *h.active_revision_hash) return unexpected(contract_invalid());

  auto statement = connection.prepare(kRevisionCommandsSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, {h.project_id, (*revision)->id}); !bound) {
    return unexpected(store_error_from_sqlite(bound.error()));
  }
  auto ordered = collect_revision_command_rows(*statement);
  if (!ordered) return unexpected(std::move(ordered.error()));
  // With rows sorted by ordinal, each ordinal must equal its index, which rules out gaps,
  // duplicates and a start other than 0. Ordinals 0, 1, 3 fail at index 2, where 3 is found. An
  // empty list passes this loop.
  for (std::size_t i = 0; i < ordered->size(); ++i) {
    if ((*ordered)[i].first != static_cast<std::int64_t>(i)) return unexpected(contract_invalid());
  }
  const auto& ids = (*revision)->ordered_command_ids;
  // Compared before the loop so that each index into ids also exists in the command rows.
  if (ids.size() != ordered->size()) return unexpected(contract_invalid());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != (*ordered)[i].second.id) return unexpected(contract_invalid());
  }

  StoredRevision& stored = **revision;
  // The revision's fields are copied because stored itself goes into the result later. The
  // commands are moved out of ordered, so the ordinal and id checks have to come before this.
  PreparedRevision prepared{stored.id,
                            stored.revision_number,
                            stored.parent_revision_id,
                            stored.parent_content_hash,
                            stored.schema_version,
                            stored.content_hash,
                            stored.normalized_snapshot_json,
                            stored.verification_state,
                            stored.provenance_digest,
                            stored.engine_provenance_json,
                            stored.author_json,
                            stored.reason,
                            stored.migration_report_json,
                            stored.created_at,
                            strip_command_ordinals(std::move(*ordered))};
  // The checker's own error is dropped, so a breach found there reads the same as the others in
  // this function.
  if (!check_migration_revision_rows(prepared, h.project_id, h.inventory_checksum, h.backup_id)) {
    return unexpected(contract_invalid());
  }
  // Stored is moved only now, after the last check, and the commands come back out of prepared.
  // The project id is copied, since h is a const reference to the head.
  MigrationRevisionBundle bundle{h.project_id, std::move(stored), std::move(prepared.commands)};
  return bundle;
}

// Depends only on its three arguments, so the same run, source key and checksum give the same
// identifier again, while a changed checksum gives a different one.
std::string migration_item_id(std::string_view run_id, std::string_view source_key,
                              std::string_view source_checksum) {
  std::string bytes;
  // The 1 is the zero byte and the 24 is three length prefixes of eight bytes. The label has 28
  // bytes, so parts of 4, 13 and 64 bytes need 28 + 1 + 24 + 81 = 134.
  bytes.reserve(kItemIdLabel.size() + 1 + 24 + run_id.size() + source_key.size() +
                source_checksum.size());
  bytes.append(kItemIdLabel);
  bytes.push_back('\0');
  append_length_prefixed(bytes, run_id);
  append_length_prefixed(bytes, source_key);
  append_length_prefixed(bytes, source_checksum);
  return sha256_hex(bytes);
}

}  // namespace vk::store
