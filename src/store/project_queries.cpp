/*
 * Runs fixed SQL over the project repository's tables and turns the rows into plain records. Loads
 * of at most one row pass a statement, its parameters and a row mapper to query_optional_row,
 * writes go through execute_write, and lists are gathered from a prepared statement by
 * collect_converted. SQL and C++ meet by position: the order of selected columns must match the
 * indexes in the mapper, and the order of bound values must match ?1, ?2 and so on. The functions
 * keep no state between calls. SQLite errors from lists are converted to store errors here, while
 * the two query helpers already return store errors.
 */
#include "store/project_queries.hpp"

#include <span>
#include <string>

namespace vk::store {
namespace {

// The order is a contract with map_project_row, which reads id at index 0 and deleted_at at index
// 12. A column added in the middle shifts the later indexes. A macro is used because adjacent
// string literals join at compile time, and the statement must alias the table as `project`.
#define VK_PROJECT_COLUMNS                                                                       \
  "project.id, project.owner_id, project.organization_id, project.title, "                       \
  "project.property_program, project.locale, project.display_unit, project.active_revision_id, " \
  "project.active_revision_hash, project.active_revision_number, project.created_at, "           \
  "project.updated_at, project.deleted_at"

// Read by index in map_artifact_row, from id at 0 to updated_at at 15. Both artifact loads share
// the list, so one mapper serves them; the statement must alias the table as `artifact`.
#define VK_ARTIFACT_COLUMNS                                                                      \
  "artifact.id, artifact.project_id, artifact.revision_id, artifact.owner_id, artifact.kind, "   \
  "artifact.storage_manifest_json, artifact.key_version, artifact.encryption_version, "          \
  "artifact.nonce, artifact.ciphertext, artifact.ciphertext_checksum, artifact.media_asset_id, " \
  "artifact.engine_version, artifact.engine_provenance_json, artifact.created_at, "              \
  "artifact.updated_at"

// The visibility fragment refers to project.owner_id and project.id, so the table needs the alias
// `project` even though no join is made here.
constexpr std::string_view kLoadVisibleProjectSql =
    "SELECT " VK_PROJECT_COLUMNS
    " FROM astro_vastu_projects AS project WHERE project.owner_id = ?1 AND project.id = ?2 "
    "AND project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL;

constexpr std::string_view kLoadProjectSql =
    "SELECT " VK_PROJECT_COLUMNS
    " FROM astro_vastu_projects AS project WHERE project.owner_id = ?1 AND project.id = ?2 "
    "AND project.deleted_at IS NULL";

// EXISTS gives one row holding 0 or 1, so a free id is the value 0 and not an absent row.
constexpr std::string_view kProjectIdExistsSql =
    "SELECT EXISTS(SELECT 1 FROM astro_vastu_projects WHERE id = ?1)";

// Nine columns take eight values because ?8 fills both created_at and updated_at. The columns left
// out, such as the active revision and deleted_at, get their table defaults.
constexpr std::string_view kInsertProjectSql =
    "INSERT INTO astro_vastu_projects (id, owner_id, organization_id, title, property_program, "
    "locale, display_unit, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)";

// is_current is a bound value, ?6, and insert_key_envelope supplies it. The statement itself does
// not clear the flag on envelopes stored earlier for the same project.
constexpr std::string_view kInsertKeyEnvelopeSql =
    "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
    "nonce, ciphertext, is_current, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The envelope is reached through its project because the owner and the deletion mark are tested
// on the project row. A wrong owner, a deleted project and a missing current envelope all look the
// same to the caller: no row.
constexpr std::string_view kLoadCurrentEnvelopeSql =
    "SELECT envelope.project_id, envelope.key_version, envelope.wrapping_algorithm, "
    "envelope.nonce, envelope.ciphertext, envelope.created_at "
    "FROM spatial_project_key_envelopes AS envelope "
    "JOIN astro_vastu_projects AS project ON project.id = envelope.project_id "
    "WHERE project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL "
    "AND envelope.is_current = 1";

constexpr std::string_view kLoadVisibleCurrentEnvelopeSql =
    "SELECT envelope.project_id, envelope.key_version, envelope.wrapping_algorithm, "
    "envelope.nonce, envelope.ciphertext, envelope.created_at "
    "FROM spatial_project_key_envelopes AS envelope "
    "JOIN astro_vastu_projects AS project ON project.id = envelope.project_id "
    "WHERE project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL "
    "AND " VK_STORE_PROJECT_VISIBLE_SQL " AND envelope.is_current = 1";

// Both ids must match, so a revision id that belongs to another project finds nothing. The column
// order is the one map_revision_row reads.
constexpr std::string_view kLoadRevisionSql =
    "SELECT id, project_id, revision_number, parent_revision_id, parent_content_hash, "
    "schema_version, content_hash, normalized_snapshot_json, ordered_command_ids_json, "
    "verification_state, provenance_digest, engine_provenance_json, author_json, reason, "
    "migration_report_json, created_at FROM spatial_revisions WHERE project_id = ?1 AND id = ?2";

// ?1 is compared with the artifact's owner, while the visibility fragment uses the owner on the
// joined project row. The join also drops an artifact whose project row is gone, which
// kLoadArtifactSql would still return.
constexpr std::string_view kLoadVisibleArtifactSql =
    "SELECT " VK_ARTIFACT_COLUMNS
    " FROM spatial_artifacts AS artifact "
    "JOIN astro_vastu_projects AS project ON project.id = artifact.project_id "
    "WHERE artifact.owner_id = ?1 AND artifact.id = ?2 AND project.deleted_at IS NULL "
    "AND " VK_STORE_PROJECT_VISIBLE_SQL;

// COUNT without GROUP BY gives one row even when nothing matches, so a wrong owner, a hidden
// project or an unknown revision is the number 0.
constexpr std::string_view kCountVisibleRevisionSql =
    "SELECT COUNT(*) FROM spatial_revisions AS revision "
    "JOIN astro_vastu_projects AS project ON project.id = revision.project_id "
    "WHERE project.owner_id = ?1 AND project.id = ?2 AND revision.id = ?3 "
    "AND project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL;

constexpr std::string_view kInsertArtifactSql =
    "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
    "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
    "ciphertext_checksum, media_asset_id, engine_version, engine_provenance_json, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

constexpr std::string_view kLoadArtifactSql =
    "SELECT " VK_ARTIFACT_COLUMNS
    " FROM spatial_artifacts AS artifact WHERE artifact.owner_id = ?1 AND artifact.id = ?2";

// The indexes follow the select list of kLoadRevisionSql. The reads are not checked one by one; a
// column that cannot be read surfaces as the error result of finish, so each mapper must end with
// that call.
DbResult<StoredRevision> map_revision_row(const RowReader& row) {
  StoredRevision revision;
  FieldSink sink(row);
  sink.text(0, revision.id);
  sink.text(1, revision.project_id);
  sink.int64(2, revision.revision_number);
  sink.optional_text(3, revision.parent_revision_id);
  sink.optional_text(4, revision.parent_content_hash);
  sink.int64(5, revision.schema_version);
  sink.text(6, revision.content_hash);
  sink.text(7, revision.normalized_snapshot_json);
  // The command ids are parsed into a list here, while the other JSON columns of the row stay as
  // stored text.
  sink.text_list_json(8, revision.ordered_command_ids);
  sink.text(9, revision.verification_state);
  sink.text(10, revision.provenance_digest);
  sink.text(11, revision.engine_provenance_json);
  sink.text(12, revision.author_json);
  sink.text(13, revision.reason);
  sink.optional_text(14, revision.migration_report_json);
  sink.text(15, revision.created_at);
  return sink.finish(std::move(revision));
}

DbResult<StoredArtifact> map_artifact_row(const RowReader& row) {
  StoredArtifact artifact;
  FieldSink sink(row);
  sink.text(0, artifact.id);
  sink.text(1, artifact.project_id);
  sink.text(2, artifact.revision_id);
  sink.text(3, artifact.owner_id);
  sink.text(4, artifact.kind);
  sink.text(5, artifact.storage_manifest_json);
  sink.int64(6, artifact.key_version);
  sink.int64(7, artifact.encryption_version);
  sink.bytes(8, artifact.nonce);
  sink.bytes(9, artifact.ciphertext);
  sink.text(10, artifact.ciphertext_checksum);
  sink.optional_text(11, artifact.media_asset_id);
  sink.text(12, artifact.engine_version);
  sink.text(13, artifact.engine_provenance_json);
  sink.text(14, artifact.created_at);
  sink.text(15, artifact.updated_at);
  return sink.finish(std::move(artifact));
}

// Bridges the two error types: collect_rows fails with a SQLite-level error, and callers of this
// layer expect a store error. The vector is moved out of the result, so the rows are not copied.
template <class T>
StoreResult<std::vector<T>> collect_converted(Statement& statement, const RowMapper<T>& map_row) {
  auto rows = collect_rows<T>(statement, map_row);
  if (!rows) return unexpected(store_error_from_sqlite(rows.error()));
  return std::move(*rows);
}

// The id breaks ties, so projects with the same updated_at keep a stable order: ids "b" and "a"
// updated at the same moment come back as "a", "b". Newest first relies on timestamps whose text
// order is their time order.
constexpr std::string_view kListVisibleProjectsSql =
    "SELECT " VK_PROJECT_COLUMNS
    " FROM astro_vastu_projects AS project WHERE project.owner_id = ?1 "
    "AND project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL
    " ORDER BY project.updated_at DESC, project.id ASC";

}  // namespace

#undef VK_PROJECT_COLUMNS
#undef VK_ARTIFACT_COLUMNS

bool optional_text_eq(const std::optional<std::string>& a,
                      const std::optional<std::string>& b) noexcept {
  // Settles the cases where a value is missing, so both can be dereferenced below. An absent text
  // differs from an empty one: with `a` absent and `b` "", this gives true && false, which is
  // false.
  if (!a || !b) return !a && !b;
  return *a == *b;
}

bool text_lists_equal(std::span<const std::string> list, std::span<const std::string_view> views,
                      std::size_t n) noexcept {
  // Must come before the loop, which indexes both lists without a check. For lists of 3 and 5
  // entries, n = 3 compares three pairs and n = 4 is false at once. n = 0 is true for any lists.
  if (n > list.size() || n > views.size()) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (list[i] != views[i]) return false;
  }
  return true;
}

DbResult<SpatialProject> map_project_row(const RowReader& row) {
  SpatialProject project;
  FieldSink sink(row);
  sink.text(0, project.id);
  sink.text(1, project.owner_id);
  sink.optional_text(2, project.organization_id);
  sink.text(3, project.title);
  sink.text(4, project.property_program);
  sink.text(5, project.locale);
  sink.text(6, project.display_unit);
  sink.optional_text(7, project.active_revision_id);
  sink.optional_text(8, project.active_revision_hash);
  // Required, unlike the active revision's id and hash. insert_project does not set this column,
  // so a new project can be read back only if the table default is not NULL.
  sink.int64(9, project.active_revision_number);
  sink.text(10, project.created_at);
  sink.text(11, project.updated_at);
  // Absent in projects loaded by this file's own statements, since they all select rows where
  // deleted_at is NULL.
  sink.optional_text(12, project.deleted_at);
  return sink.finish(std::move(project));
}

// Prepares and binds by hand because query_optional_row yields at most one row. Each step can fail
// with a SQLite error, which is converted before it leaves. An owner without visible projects gets
// an empty list, not an error.
StoreResult<std::vector<SpatialProject>> list_visible_projects(Connection& connection,
                                                               std::string_view owner_id) {
  auto statement = connection.prepare(kListVisibleProjectsSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = bind_params(*statement, {owner_id}); !bound) {
    return unexpected(store_error_from_sqlite(bound.error()));
  }
  return collect_converted<SpatialProject>(*statement, map_project_row);
}

StoreResult<std::optional<SpatialProject>> load_visible_project(Connection& connection,
                                                                std::string_view owner_id,
                                                                std::string_view project_id) {
  return query_optional_row<SpatialProject>(connection, kLoadVisibleProjectSql,
                                            {owner_id, project_id}, map_project_row);
}

StoreResult<std::optional<SpatialProject>> load_project(Connection& connection,
                                                        std::string_view owner_id,
                                                        std::string_view project_id) {
  return query_optional_row<SpatialProject>(connection, kLoadProjectSql, {owner_id, project_id},
                                            map_project_row);
}

StoreResult<void> insert_project(Connection& connection, const SpatialProjectCreateInput& input) {
  // Asking first lets a taken id be reported as a conflict instead of a constraint error from the
  // insert. The check and the insert are two statements, so the answer holds only while the
  // caller's lock and transaction keep other writers out.
  auto exists =
      query_optional_row<std::int64_t>(connection, kProjectIdExistsSql, {input.project_id},
                                       [](const RowReader& row) { return row.int64(0); });
  if (!exists) return unexpected(std::move(exists.error()));
  // The fallback 0 only covers an empty optional; a taken id arrives as 1.
  if (exists->value_or(0) == 1) return unexpected(repository_conflict("project_id_conflict"));
  auto changed =
      execute_write(connection, kInsertProjectSql,
                    {input.project_id, input.owner_id, input.organization_id, input.title,
                     input.property_program, input.locale, input.display_unit, input.created_at});
  if (!changed) return unexpected(std::move(changed.error()));
  // One VALUES row stored means a count of 1. Any other count means the project was not created as
  // asked, even though SQLite reported no error.
  if (*changed != 1) return unexpected(repository_conflict("project_create_conflict"));
  return {};
}

StoreResult<void> insert_key_envelope(Connection& connection, const ProjectKeyEnvelope& envelope) {
  // The literal 1 fills is_current, a flag that ProjectKeyEnvelope does not carry. The spans pass
  // the nonce and ciphertext as raw bytes, matching the bytes reads in map_envelope_row.
  auto changed = execute_write(
      connection, kInsertKeyEnvelopeSql,
      {envelope.project_id, envelope.key_version, envelope.wrapping_algorithm,
       std::span<const std::uint8_t>(envelope.nonce),
       std::span<const std::uint8_t>(envelope.ciphertext), std::int64_t{1}, envelope.created_at});
  if (!changed) return unexpected(std::move(changed.error()));
  if (*changed != 1) return unexpected(repository_conflict("key_envelope_conflict"));
  return {};
}

// Serves both envelope loads, whose select lists must therefore stay identical. is_current is not
// read, because those statements already require it to be 1.
DbResult<ProjectKeyEnvelope> map_envelope_row(const RowReader& row) {
  ProjectKeyEnvelope envelope;
  FieldSink sink(row);
  sink.text(0, envelope.project_id);
  sink.int64(1, envelope.key_version);
  sink.text(2, envelope.wrapping_algorithm);
  sink.bytes(3, envelope.nonce);
  sink.bytes(4, envelope.ciphertext);
  sink.text(5, envelope.created_at);
  return sink.finish(std::move(envelope));
}

StoreResult<std::optional<ProjectKeyEnvelope>> load_current_envelope(Connection& connection,
                                                                     std::string_view owner_id,
                                                                     std::string_view project_id) {
  return query_optional_row<ProjectKeyEnvelope>(connection, kLoadCurrentEnvelopeSql,
                                                {owner_id, project_id}, map_envelope_row);
}

StoreResult<std::optional<ProjectKeyEnvelope>> load_visible_current_envelope(
    Connection& connection, std::string_view owner_id, std::string_view project_id) {
  return query_optional_row<ProjectKeyEnvelope>(connection, kLoadVisibleCurrentEnvelopeSql,
                                                {owner_id, project_id}, map_envelope_row);
}

// The project id is bound first and the revision id second. Swapping them would compile, since
// both are string views, and would simply find no row.
StoreResult<std::optional<StoredRevision>> load_revision_row(Connection& connection,
                                                             std::string_view project_id,
                                                             std::string_view revision_id) {
  return query_optional_row<StoredRevision>(connection, kLoadRevisionSql, {project_id, revision_id},
                                            map_revision_row);
}

StoreResult<std::optional<StoredArtifact>> load_visible_artifact(Connection& connection,
                                                                 std::string_view owner_id,
                                                                 std::string_view artifact_id) {
  return query_optional_row<StoredArtifact>(connection, kLoadVisibleArtifactSql,
                                            {owner_id, artifact_id}, map_artifact_row);
}

StoreResult<std::optional<StoredArtifact>> load_artifact(Connection& connection,
                                                         std::string_view owner_id,
                                                         std::string_view artifact_id) {
  return query_optional_row<StoredArtifact>(connection, kLoadArtifactSql, {owner_id, artifact_id},
                                            map_artifact_row);
}

StoreResult<bool> visible_project_holds_revision(Connection& connection, std::string_view owner_id,
                                                 std::string_view project_id,
                                                 std::string_view revision_id) {
  auto count = query_optional_row<std::int64_t>(connection, kCountVisibleRevisionSql,
                                                {owner_id, project_id, revision_id},
                                                [](const RowReader& row) { return row.int64(0); });
  if (!count) return unexpected(std::move(count.error()));
  // A match counts 1 and everything else 0, so "not visible" and "no such revision" both become
  // false. A failed query was returned above as an error and is not mixed up with false.
  return count->value_or(0) == 1;
}

// The sixteen values stand in the order of the column list. Unlike insert_project, both timestamps
// come from the record, so updated_at may differ from created_at. Success means the statement ran
// without an error; the number of changed rows is not examined.
StoreResult<void> insert_artifact(Connection& connection, const StoredArtifact& row) {
  auto inserted = execute_write(
      connection, kInsertArtifactSql,
      {row.id, row.project_id, row.revision_id, row.owner_id, row.kind, row.storage_manifest_json,
       row.key_version, row.encryption_version, std::span<const std::uint8_t>(row.nonce),
       std::span<const std::uint8_t>(row.ciphertext), row.ciphertext_checksum, row.media_asset_id,
       row.engine_version, row.engine_provenance_json, row.created_at, row.updated_at});
  if (!inserted) return unexpected(std::move(inserted.error()));
  return {};
}

DbResult<OrdinalCommand> map_revision_command_row(const RowReader& row) {
  OrdinalCommand pair;
  // A reference into the pair, so the reads below fill the value that finish moves out.
  StoredCommand& command = pair.second;
  FieldSink sink(row);
  // The ordinal is the last of the eleven selected columns, though it is read first and becomes
  // the pair's first member. Reads go by index, so their order in the code does not matter.
  sink.int64(10, pair.first);
  sink.text(0, command.id);
  sink.text(1, command.actor_json);
  sink.optional_text(2, command.user_id);
  sink.text(3, command.device_id);
  sink.text(4, command.idempotency_key);
  sink.optional_text(5, command.base_revision_hash);
  sink.text(6, command.type);
  sink.int64(7, command.schema_version);
  sink.text(8, command.normalized_payload_json);
  sink.text(9, command.payload_hash);
  return sink.finish(std::move(pair));
}

// The statement comes from another owner, already prepared and bound. It must select its columns
// in the order map_revision_command_row expects, with the ordinal at index 10.
StoreResult<std::vector<OrdinalCommand>> collect_revision_command_rows(Statement& statement) {
  return collect_converted<OrdinalCommand>(statement, map_revision_command_row);
}

// Takes the list by value so that a caller can move it in, and moves each command's texts on
// instead of copying them. The ordinals are dropped without sorting or checking for gaps: (0, a),
// (2, b) becomes a, b. A check on them must happen before this call.
std::vector<StoredCommand> strip_command_ordinals(std::vector<OrdinalCommand> commands) {
  std::vector<StoredCommand> stripped;
  stripped.reserve(commands.size());
  for (auto& entry : commands) stripped.push_back(std::move(entry.second));
  return stripped;
}

// destination_json and warning_json may be NULL and then stay absent. A NULL in one of the first
// three columns fails the row.
DbResult<RecordedItemRow> map_recorded_item_row(const RowReader& row) {
  RecordedItemRow item;
  FieldSink sink(row);
  sink.text(0, item.source_key);
  sink.text(1, item.source_checksum);
  sink.text(2, item.status);
  sink.optional_text(3, item.destination_json);
  sink.optional_text(4, item.warning_json);
  return sink.finish(std::move(item));
}

// No rows gives an empty list. The statement must select the five columns in the mapper's order.
StoreResult<std::vector<RecordedItemRow>> collect_recorded_item_rows(Statement& statement) {
  return collect_converted<RecordedItemRow>(statement, map_recorded_item_row);
}

}  // namespace vk::store
