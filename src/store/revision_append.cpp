/*
 * Stores a prepared revision with its commands in one transaction, or finds that the same append
 * is already stored and returns the stored revision. Control runs from the command count check
 * through the store lock into reads of the migration run and the project, then a lookup of each
 * command by device and idempotency key, and ends in either a replay comparison or guarded inserts
 * and a head update. The lookup must come before the head check, because a repeated append no
 * longer extends the head that its first run moved. Inner functions only return errors; leaving
 * the entry function without a commit undoes their partial writes.
 */
#include "store/revision_append.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "store/column_reader.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

namespace vk::store {
namespace {

// A stored command found by the idempotency lookup.
struct ExistingCommandRow {
  std::string id;
  std::string project_id;
  std::string result_revision_id;
  std::int64_t ordinal = 0;
  std::string actor_json;
  std::optional<std::string> user_id;
  std::string device_id;
  std::string idempotency_key;
  std::optional<std::string> base_revision_hash;
  std::string type;
  std::int64_t schema_version = 0;
  std::string normalized_payload_json;
  std::string payload_hash;
};

// The run of a migration append as the target read finds it.
struct MigrationTarget {
  // Matters only to a fresh append. A replay is accepted in any of the four stages the target read
  // lets through.
  std::string stage;
  // The revision's migration report must name this same backup in its "backupId".
  std::string backup_id;
};

// Also spelled out in the stage list of kMigrationTargetSql. If the two drift apart, fresh
// migration appends are refused.
constexpr std::string_view kStageProjectCreated = "PROJECT_CREATED";
// Used twice in a migration revision: as the id of its author and actor, and as the device id of
// its command.
constexpr std::string_view kMigrationActorId = "legacy-vastu-migration-v1";
constexpr std::string_view kMigrationReason = "Loss-safe import of legacy Vevir floorplan";
constexpr std::string_view kMigrationAdapter = "floorPlanV1ToSpatialProject";
constexpr std::string_view kMigrationCommandType = "snapshot.initialize";

// The inner join drops a run that has no backup, so a missing backup, a wrong checksum and a run
// of another project all look alike: no row, which the append reports as NotFound.
constexpr std::string_view kMigrationTargetSql =
    "SELECT run.stage, backup.id FROM spatial_migration_runs AS run "
    "JOIN spatial_migration_backups AS backup ON backup.run_id = run.id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 "
    "AND run.project_id = ?4 AND run.resolution = 'ACTIVE' AND run.stage IN "
    "('PROJECT_CREATED', 'REVISIONS_IMPORTED', 'ARTIFACTS_IMPORTED', 'VERIFIED') LIMIT 1";

// map_existing_command_row reads these columns by index, 0 to 12, so adding or moving one here
// means changing the indexes there. created_at is not selected; a replay compares the time through
// the revision row instead.
constexpr std::string_view kExistingCommandSql =
    "SELECT id, project_id, result_revision_id, ordinal, actor_json, user_id, device_id, "
    "idempotency_key, base_revision_hash, type, schema_version, normalized_payload_json, "
    "payload_hash FROM spatial_commands "
    "WHERE project_id = ?1 AND device_id = ?2 AND idempotency_key = ?3 LIMIT 1";

// Id and hash are matched together, so a parent row with the right id but another content hash
// counts as absent.
constexpr std::string_view kCountParentSql =
    "SELECT count(*) FROM spatial_revisions WHERE project_id = ?1 AND id = ?2 "
    "AND content_hash = ?3";

constexpr std::string_view kInsertRevisionSql =
    "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
    "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
    "ordered_command_ids_json, verification_state, provenance_digest, engine_provenance_json, "
    "author_json, reason, migration_report_json, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

constexpr std::string_view kInsertCommandSql =
    "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, "
    "user_id, device_id, idempotency_key, base_revision_hash, type, schema_version, "
    "normalized_payload_json, payload_hash, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

// `IS` compares NULL with NULL as equal, so a head without revision matches.
constexpr std::string_view kUpdateHeadSql =
    "UPDATE astro_vastu_projects SET active_revision_id = ?1, active_revision_hash = ?2, "
    "active_revision_number = ?3, updated_at = ?4 "
    "WHERE id = ?5 AND owner_id = ?6 AND deleted_at IS NULL AND active_revision_id IS ?7 "
    "AND active_revision_hash IS ?8 AND active_revision_number = ?9";

StoreError invalid(std::string_view message) {
  return StoreError::make(StoreErrorKind::Invalid, message);
}
StoreError not_found() { return StoreError::make(StoreErrorKind::NotFound, msg::kNotFound); }

DbResult<ExistingCommandRow> map_existing_command_row(const RowReader& row) {
  ExistingCommandRow command;
  std::optional<DbError> error;
  // Keeps the first failed read and ignores the results after it, so one check at the end covers
  // all thirteen columns. A half-filled command is never returned, because the error is tested
  // before the row.
  const auto take = [&error](auto read, auto& field) {
    if (error) return;
    if (!read) {
      error = std::move(read.error());
      return;
    }
    field = std::move(*read);
  };
  take(row.text(0), command.id);
  take(row.text(1), command.project_id);
  take(row.text(2), command.result_revision_id);
  take(row.int64(3), command.ordinal);
  take(row.text(4), command.actor_json);
  take(row.optional_text(5), command.user_id);
  take(row.text(6), command.device_id);
  take(row.text(7), command.idempotency_key);
  take(row.optional_text(8), command.base_revision_hash);
  take(row.text(9), command.type);
  take(row.int64(10), command.schema_version);
  take(row.text(11), command.normalized_payload_json);
  take(row.text(12), command.payload_hash);
  if (error) return unexpected(std::move(*error));
  return command;
}

DbResult<MigrationTarget> map_migration_target_row(const RowReader& row) {
  auto stage = row.text(0);
  if (!stage) return unexpected(std::move(stage.error()));
  auto backup_id = row.text(1);
  if (!backup_id) return unexpected(std::move(backup_id.error()));
  return MigrationTarget{std::move(*stage), std::move(*backup_id)};
}

// The integer 1 as JSON; the double 1.0 is not.
bool is_integer_one(const json::Value& value) {
  return value.is_number_integer() && json::number_form(value) == json::NumberForm::Unsigned &&
         value.get<std::uint64_t>() == 1;
}

bool is_text(const json::Value& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// Drops the parse error: the migration checks that call this treat unreadable JSON as just another
// broken condition.
std::optional<json::Value> parse(std::string_view text) {
  auto value = json::parse_stored_json(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

json::Value migration_author() {
  return json::Value{{"kind", "migration"}, {"id", std::string(kMigrationActorId)}};
}

// Compares parsed values, so whitespace in the stored text makes no difference here. The replay
// check is stricter and compares a command's actor text exactly.
bool migration_actor_text(std::string_view text) {
  const auto actor = parse(text);
  return actor && json::json_values_equal(*actor, migration_author());
}

bool migration_engine_provenance(std::string_view text, std::string_view inventory_checksum) {
  static constexpr std::string_view kKeys[] = {"migrationVersion", "adapter", "inventoryChecksum"};
  const auto provenance = parse(text);
  if (!provenance) return false;
  // The key check has to come before the at() calls, which throw on a missing key. An additional
  // key fails the contract as well.
  const auto* members = json_object_has_exactly_keys(*provenance, kKeys);
  return members != nullptr && is_integer_one(members->at("migrationVersion")) &&
         is_text(members->at("adapter"), kMigrationAdapter) &&
         is_text(members->at("inventoryChecksum"), inventory_checksum);
}

bool migration_report(const std::optional<std::string>& text, std::string_view project_id,
                      std::string_view inventory_checksum, std::string_view backup_id) {
  static constexpr std::string_view kKeys[] = {"migrationVersion", "inventoryChecksum", "backupId",
                                               "projectId", "sources"};
  // The report is optional in a PreparedRevision, but a migration revision without one fails the
  // contract.
  if (!text) return false;
  const auto report = parse(*text);
  if (!report) return false;
  const auto* members = json_object_has_exactly_keys(*report, kKeys);
  // For "sources" only the type is tested: an empty array passes, and the elements are not looked
  // at.
  return members != nullptr && is_integer_one(members->at("migrationVersion")) &&
         is_text(members->at("inventoryChecksum"), inventory_checksum) &&
         is_text(members->at("backupId"), backup_id) &&
         is_text(members->at("projectId"), project_id) && members->at("sources").is_array();
}

bool migration_command(const StoredCommand& command, std::string_view snapshot_json) {
  static constexpr std::string_view kKeys[] = {"snapshot"};
  // A migration command belongs to no user and builds on no earlier revision, so either optional
  // being set fails it, even when it holds an empty text.
  if (!migration_actor_text(command.actor_json) || command.user_id ||
      command.device_id != kMigrationActorId || command.base_revision_hash ||
      command.type != kMigrationCommandType || command.schema_version != 1)
    return false;
  const auto payload = parse(command.normalized_payload_json);
  const auto snapshot = parse(snapshot_json);
  if (!payload || !snapshot) return false;
  const auto* members = json_object_has_exactly_keys(*payload, kKeys);
  // The command's payload carries the whole snapshot, which must equal the revision's own snapshot
  // as a JSON value. This ties the single command to the state it claims to produce.
  return members != nullptr && json::json_values_equal(members->at("snapshot"), *snapshot);
}

// Every stored row agrees with the command at its place, and the stored
// revision with the prepared one; that revision.
StoreResult<StoredRevision> check_replay(Connection& connection, std::string_view project_id,
                                         const PreparedRevision& revision,
                                         std::vector<ExistingCommandRow> rows) {
  const auto& commands = revision.commands;
  // The caller passes at least one row and at most one per command, so rows[0] exists and, after
  // this check, both lists have the same length. With three commands sent and two found, the
  // append ends here as "partial_replay".
  if (rows.size() < commands.size()) return unexpected(repository_conflict("partial_replay"));
  // Puts the rows in stored order so that row i faces command i. If A, B were stored and B, A are
  // sent, row A meets command B and the ids differ, which is a conflict.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.ordinal < b.ordinal; });
  const auto conflict = [] { return unexpected(repository_conflict("idempotency_conflict")); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ExistingCommandRow& row = rows[i];
    const StoredCommand& command = commands[i];
    // The ordinals must run 0, 1, 2 without a gap, and all rows must point to one revision.
    // Sending only the last two of three stored commands gives ordinals 1 and 2, so the first
    // comparison already fails.
    const bool same =
        row.result_revision_id == rows[0].result_revision_id &&
        row.ordinal == static_cast<std::int64_t>(i) && row.id == command.id &&
        row.project_id == project_id && row.device_id == command.device_id &&
        row.idempotency_key == command.idempotency_key && row.type == command.type &&
        row.payload_hash == command.payload_hash && row.actor_json == command.actor_json &&
        optional_text_eq(row.user_id, command.user_id) &&
        optional_text_eq(row.base_revision_hash, command.base_revision_hash) &&
        row.schema_version == command.schema_version &&
        json::json_text_eq(row.normalized_payload_json, command.normalized_payload_json);
    if (!same) return conflict();
  }
  auto stored = load_revision_row(connection, project_id, rows[0].result_revision_id);
  if (!stored) return unexpected(std::move(stored.error()));
  // Commands whose revision row cannot be found count as a conflict, not as NotFound.
  if (!*stored) return conflict();
  const StoredRevision& found = **stored;
  std::vector<std::string_view> ids;
  ids.reserve(commands.size());
  for (const StoredCommand& command : commands) ids.emplace_back(command.id);
  // The creation time, reason and provenance are compared too, so a retry has to resend the same
  // prepared revision; one rebuilt with a new created_at is a conflict. The id list length catches
  // what the ordinals cannot: sending the first two of three stored commands passes the loop
  // above, but 3 is not 2 here.
  const bool same =
      found.id == revision.id && found.content_hash == revision.content_hash &&
      found.verification_state == revision.verification_state &&
      found.provenance_digest == revision.provenance_digest && found.reason == revision.reason &&
      found.created_at == revision.created_at &&
      found.revision_number == revision.revision_number &&
      found.schema_version == revision.schema_version &&
      optional_text_eq(found.parent_revision_id, revision.parent_revision_id) &&
      optional_text_eq(found.parent_content_hash, revision.parent_content_hash) &&
      json::json_text_eq(found.normalized_snapshot_json, revision.normalized_snapshot_json) &&
      json::json_text_eq(found.engine_provenance_json, revision.engine_provenance_json) &&
      json::json_text_eq(found.author_json, revision.author_json) &&
      json::optional_json_text_eq(found.migration_report_json, revision.migration_report_json) &&
      found.ordered_command_ids.size() == commands.size() &&
      text_lists_equal(found.ordered_command_ids, ids, commands.size());
  if (!same) return conflict();
  return std::move(**stored);
}

// The compare-and-set on the head, the inserts and the head update; the new
// revision read back.
StoreResult<StoredRevision> append_fresh(Connection& connection, std::string_view owner_id,
                                         std::string_view project_id, const SpatialProject& head,
                                         const PreparedRevision& revision) {
  const auto cas_conflict = [] { return unexpected(repository_conflict("cas_conflict")); };
  // Parent id and parent hash must be both set or both absent, and both must equal the head just
  // read. A project without a revision therefore accepts only a revision without a parent.
  if (revision.parent_revision_id.has_value() != revision.parent_content_hash.has_value() ||
      !optional_text_eq(revision.parent_revision_id, head.active_revision_id) ||
      !optional_text_eq(revision.parent_content_hash, head.active_revision_hash))
    return cas_conflict();
  // The head columns alone are not enough: the parent must also exist as a revision row of this
  // project with that id and hash.
  if (revision.parent_revision_id) {
    auto count = count_parent_revision(connection, project_id, *revision.parent_revision_id,
                                       *revision.parent_content_hash);
    if (!count) return unexpected(std::move(count.error()));
    if (*count != 1) return cas_conflict();
  }
  // At the largest value the number is held instead of raised, because signed overflow is
  // undefined. Otherwise a head at 4 accepts only 5, and a migration revision, whose number is
  // fixed at 1, needs a head at 0.
  constexpr std::int64_t kMaxNumber = std::numeric_limits<std::int64_t>::max();
  const std::int64_t next =
      head.active_revision_number == kMaxNumber ? kMaxNumber : head.active_revision_number + 1;
  if (revision.revision_number != next) return unexpected(invalid(msg::kRevisionNumberNotHead));

  // Built before the first write, so an id that is not valid UTF-8 ends the append with nothing
  // inserted.
  auto ids_json =
      map_command_ids_error(write_json_string_array(collect_command_ids(revision.commands)));
  if (!ids_json) return unexpected(std::move(ids_json.error()));

  // The values are bound by position to ?1 through ?16, so this list and the column list of
  // kInsertRevisionSql must change together. The head is moved only after this row and all command
  // rows are in.
  auto inserted = execute_write(
      connection, kInsertRevisionSql,
      {revision.id, project_id, next, revision.parent_revision_id, revision.parent_content_hash,
       revision.schema_version, revision.content_hash,
       SqlParam::borrowed_text(revision.normalized_snapshot_json), *ids_json,
       revision.verification_state, revision.provenance_digest, revision.engine_provenance_json,
       revision.author_json, revision.reason, revision.migration_report_json, revision.created_at});
  if (!inserted) return unexpected(std::move(inserted.error()));
  // The index becomes the stored ordinal, which is what check_replay later expects when the same
  // append is repeated. Commands take their created_at from the revision.
  for (std::size_t i = 0; i < revision.commands.size(); ++i) {
    const StoredCommand& command = revision.commands[i];
    auto row = execute_write(
        connection, kInsertCommandSql,
        {command.id, project_id, revision.id, static_cast<std::int64_t>(i), command.actor_json,
         command.user_id, command.device_id, command.idempotency_key, command.base_revision_hash,
         command.type, command.schema_version,
         SqlParam::borrowed_text(command.normalized_payload_json), command.payload_hash,
         revision.created_at});
    if (!row) return unexpected(std::move(row.error()));
  }

  // The WHERE clause repeats the head values read earlier, so the row changes only if they still
  // hold. Any count other than 1, which includes a project marked deleted, is a "cas_conflict",
  // and the rows inserted above go away with the caller's rollback.
  auto moved = execute_write(
      connection, kUpdateHeadSql,
      {revision.id, revision.content_hash, next, revision.created_at, project_id, owner_id,
       head.active_revision_id, head.active_revision_hash, head.active_revision_number});
  if (!moved) return unexpected(std::move(moved.error()));
  if (*moved != 1) return cas_conflict();

  // Reading the row back gives a fresh append the same kind of result as a replay, since both come
  // from load_revision_row.
  auto stored = load_revision_row(connection, project_id, revision.id);
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return unexpected(not_found());
  return std::move(**stored);
}

// Works inside the caller's transaction and neither commits nor rolls back. After a failure the
// connection may hold uncommitted inserts, so the caller must not commit.
StoreResult<RevisionAppendOutcome> append_in_transaction(
    Connection& connection, std::string_view owner_id, std::string_view project_id,
    const std::optional<MigrationRevisionAccess>& migration, const PreparedRevision& revision) {
  std::optional<MigrationTarget> run;
  StoreResult<std::optional<SpatialProject>> project = std::optional<SpatialProject>();
  if (migration) {
    // The run is read before the project because its backup id is needed for the contract check
    // below. From here on, run is set exactly when migration is.
    auto found = query_optional_row<MigrationTarget>(
        connection, kMigrationTargetSql,
        {owner_id, migration->run_id, migration->inventory_checksum, project_id},
        map_migration_target_row);
    if (!found) return unexpected(std::move(found.error()));
    if (!*found) return unexpected(not_found());
    run = std::move(**found);
    project = load_project(connection, owner_id, project_id);
  } else {
    project = load_visible_project(connection, owner_id, project_id);
  }
  if (!project) return unexpected(std::move(project.error()));
  if (!*project) return unexpected(not_found());
  const SpatialProject& head = **project;
  if (migration) {
    // Checked before the command lookup, so a repeated migration append must keep the contract as
    // well.
    if (auto contract = check_migration_revision_rows(
            revision, project_id, migration->inventory_checksum, run->backup_id);
        !contract)
      return unexpected(std::move(contract.error()));
  }

  std::vector<ExistingCommandRow> existing;
  // A command without a match is no error; it only leaves the list shorter. An empty list means a
  // fresh append, a full one a possible replay, and anything between a partial one.
  for (const StoredCommand& command : revision.commands) {
    auto row = query_optional_row<ExistingCommandRow>(
        connection, kExistingCommandSql, {project_id, command.device_id, command.idempotency_key},
        map_existing_command_row);
    if (!row) return unexpected(std::move(row.error()));
    if (*row) existing.push_back(std::move(**row));
  }

  if (!existing.empty()) {
    auto replayed = check_replay(connection, project_id, revision, std::move(existing));
    if (!replayed) return unexpected(std::move(replayed.error()));
    return RevisionAppendOutcome{std::move(*replayed), true, false};
  }

  // Placed after the replay branch on purpose: a run already at REVISIONS_IMPORTED can repeat its
  // append and get the stored revision, but cannot add a new one.
  if (run && run->stage != kStageProjectCreated)
    return unexpected(repository_conflict("migration_revision_stage_conflict"));
  auto stored = append_fresh(connection, owner_id, project_id, head, revision);
  if (!stored) return unexpected(std::move(stored.error()));
  return RevisionAppendOutcome{std::move(*stored), false, true};
}

}  // namespace

StoreResult<RevisionAppendOutcome> append_revision(
    LocalStore& store, std::string_view owner_id, std::string_view project_id,
    const std::optional<MigrationRevisionAccess>& migration, PreparedRevision&& revision) {
  // Takes the contents at once, so the caller's revision is moved from even when the append fails.
  const PreparedRevision prepared = std::move(revision);
  // Accepts 1 to 32 commands and runs before the lock, so a bad count never waits for the store.
  // Without a command there would be no idempotency key to recognize a repeat by.
  if (prepared.commands.empty() || prepared.commands.size() > kMaxRevisionCommandCount)
    return unexpected(invalid(msg::kCommandCountInvalid));
  auto hold = lock_repository_store(store);
  // Declared after the hold, so the rollback runs while the lock is still held.
  auto transaction = Transaction::begin_deferred(*hold);
  if (!transaction) return unexpected(std::move(transaction.error()));
  auto outcome = append_in_transaction(*hold, owner_id, project_id, migration, prepared);
  // Returning without commit lets the transaction's destructor roll back. A replay passes on to
  // the commit below too, though it has written nothing.
  if (!outcome) return outcome;
  if (auto committed = transaction->commit(); !committed)
    return unexpected(std::move(committed.error()));
  return outcome;
}

StoreResult<void> check_migration_revision_rows(const PreparedRevision& revision,
                                                std::string_view project_id,
                                                std::string_view inventory_checksum,
                                                std::string_view backup_id) {
  // The revision's schema version must be 2 while that of its command must be 1; the two are
  // numbered separately. The size test has to stay ahead of front(), which is undefined on an
  // empty vector.
  const bool kept =
      revision.revision_number == 1 && !revision.parent_revision_id &&
      !revision.parent_content_hash && revision.schema_version == 2 &&
      revision.verification_state == "DRAFT" && revision.reason == kMigrationReason &&
      migration_actor_text(revision.author_json) &&
      migration_engine_provenance(revision.engine_provenance_json, inventory_checksum) &&
      migration_report(revision.migration_report_json, project_id, inventory_checksum, backup_id) &&
      revision.commands.size() == 1 &&
      migration_command(revision.commands.front(), revision.normalized_snapshot_json);
  if (!kept) return unexpected(invalid(msg::kMigrationContractInvalid));
  return {};
}

const json::Value::object_t* json_object_has_exactly_keys(
    const json::Value& value, std::span<const std::string_view> keys) noexcept {
  if (!value.is_object()) return nullptr;
  const auto& members = value.get_ref<const json::Value::object_t&>();
  // Equal sizes plus every key found leave no room for an extra member, provided the keys are
  // distinct. A list of "a", "a" would accept an object with "a" and "b".
  if (members.size() != keys.size()) return nullptr;
  for (const std::string_view key : keys) {
    if (members.find(key) == members.end()) return nullptr;
  }
  // Points into the given value, so that value must outlive the use of the result.
  return &members;
}

StoreResult<std::int64_t> count_parent_revision(Connection& connection, std::string_view project_id,
                                                std::string_view parent_revision_id,
                                                std::string_view parent_content_hash) {
  auto count = query_optional_row<std::int64_t>(
      connection, kCountParentSql, {project_id, parent_revision_id, parent_content_hash},
      [](const RowReader& row) { return row.int64(0); });
  if (!count) return unexpected(std::move(count.error()));
  // count(*) yields a row even when nothing matches, so the fallback 0 only covers a query without
  // a row. append_fresh requires exactly 1.
  return count->value_or(0);
}

std::vector<std::string> collect_command_ids(std::span<const StoredCommand> commands) {
  std::vector<std::string> ids;
  ids.reserve(commands.size());
  // Copies the ids, so the result stays valid after the commands are gone.
  for (const StoredCommand& command : commands) ids.push_back(command.id);
  return ids;
}

Expected<std::string, json::JsonError> write_json_string_array(std::span<const std::string> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Each text is checked before it is appended, and the first bad one ends the call without
    // returning the partial array. An empty list gives "[]".
    if (!is_well_formed_utf8(texts[i]))
      return unexpected(json::JsonError{json::JsonErrorKind::InvalidText, "text is not UTF-8"});
    if (i > 0) out += ',';
    json::append_json_string(out, texts[i]);
  }
  out += ']';
  return out;
}

}  // namespace vk::store
