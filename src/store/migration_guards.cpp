/*
 * Decides from the database whether a migration run may enter its next stage, whether a repeated
 * project creation matches what is stored, and whether a run may be rolled back. A stage check
 * builds up in layers: check_binding ties the active revision's JSON report to the run, its
 * backup, its project and the caller's expected sources, check_evidence then ties that report to
 * the recorded items and artifacts, and a last SQL query yields 1 when the stage's own condition
 * holds. The rollback check works the other way round, looking for anything in the project that
 * the run did not put there. The SQL here only reads, but one decision takes several statements,
 * so it describes a single state only if the caller keeps the database unchanged between them.
 */
#include "store/migration_guards.hpp"

#include <cstdint>
#include <initializer_list>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/compare.hpp"
#include "store/column_reader.hpp"
#include "store/migration_json.hpp"
#include "store/migration_queries.hpp"
#include "store/project_queries.hpp"

namespace vk::store {
namespace {

using migration_json::has_exactly_keys;
using migration_json::is_integer_one;
using migration_json::is_text;
using migration_json::member;
using migration_json::parse;

// Compared with the engine_version stored on each artifact in artifact_is_evidence. If this text
// changes, artifacts already stored with it no longer count as evidence and their runs cannot go
// on.
constexpr std::string_view kMigrationEngineVersion = "legacy-vastu-migration-v1";

// All joins are inner, so a run that lacks its project, a backup or an active revision yields no
// row and counts as unbound. The last condition refuses a project whose active_revision_id points
// at another project's revision. map_binding_row reads the columns by position.
constexpr std::string_view kBindingSql =
    "SELECT run.project_id, run.inventory_checksum, run.source_count, backup.id, "
    "project.active_revision_id, revision.migration_report_json "
    "FROM spatial_migration_runs AS run "
    "JOIN spatial_migration_backups AS backup ON backup.run_id = run.id "
    "JOIN astro_vastu_projects AS project ON project.id = run.project_id "
    "JOIN spatial_revisions AS revision ON revision.id = project.active_revision_id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND run.resolution = 'ACTIVE' "
    "AND project.owner_id = run.owner_id AND revision.project_id = project.id";

// Restricted to owner and project as well as id, so an id that belongs to another project's
// artifact reads as absent.
constexpr std::string_view kArtifactEvidenceSql =
    "SELECT revision_id, kind, engine_version, engine_provenance_json FROM spatial_artifacts "
    "WHERE owner_id = ?1 AND project_id = ?2 AND id = ?3";

// Counts every artifact of the project, named by the report or not; check_evidence compares it
// with the number of distinct artifacts the report names.
constexpr std::string_view kArtifactCountSql =
    "SELECT COUNT(*) FROM spatial_artifacts WHERE owner_id = ?1 AND project_id = ?2";

// Yields 1 for a live project of this owner and 0 when it is absent, deleted or someone else's.
constexpr std::string_view kProjectPrerequisiteSql =
    "SELECT COUNT(*) FROM astro_vastu_projects "
    "WHERE owner_id = ?1 AND id = ?2 AND deleted_at IS NULL";

// The join gives one row for each backup, so a run with two backups counts 2 and is refused by
// require_one just like a run with none.
constexpr std::string_view kRevisionPrerequisiteSql =
    "SELECT COUNT(*) FROM spatial_migration_runs AS run "
    "JOIN astro_vastu_projects AS project ON project.id = run.project_id "
    "JOIN spatial_migration_backups AS backup ON backup.run_id = run.id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND project.active_revision_number > 0";

// Both aggregate over the run joined with its live project and left-joined
// with its items, so a run without items still yields one row. A missing run
// yields NULL for MAX(run.source_count), which fails the comparison.
#define VK_RUN_ITEMS_FROM                                                \
  " FROM spatial_migration_runs AS run "                                 \
  "JOIN astro_vastu_projects AS project ON project.id = run.project_id " \
  "AND project.deleted_at IS NULL "                                      \
  "LEFT JOIN spatial_migration_items AS item ON item.run_id = run.id "   \
  "WHERE run.owner_id = ?1 AND run.id = ?2"

// COUNT(item.id) skips the NULL that the left join gives a run without items, so such a run counts
// 0. SUM over nothing but NULL is NULL, hence the COALESCE. With source_count 3, three settled
// items pass; two items, or three with one still PENDING, do not. MAX only picks the run's value,
// which is the same on every joined row.
#define VK_ITEMS_COMPLETE                   \
  "COUNT(item.id) = MAX(run.source_count) " \
  "AND COALESCE(SUM(item.status = 'PENDING'), 0) = 0"

// An aggregate without GROUP BY yields one row whatever it matched, which query_integer relies on.
// A NULL comparison falls to ELSE and becomes 0.
constexpr std::string_view kItemsPrerequisiteSql =
    "SELECT CASE WHEN " VK_ITEMS_COMPLETE " THEN 1 ELSE 0 END" VK_RUN_ITEMS_FROM;

// An item's destination, when its status is settled. CASE fixes the order of
// evaluation, so the JSON functions never see malformed text.
#define VK_DESTINATION "item.destination_json"
// Needs the aliases run and item in the enclosing query. The destination must name a backup of the
// run; an item that is not IMPORTED may hold nothing else, and an IMPORTED one holds exactly one
// more key, a revisionId or artifactId whose row exists in the project. So
// {"recoveryReference":"b1","artifactId":"a1"} passes when b1 and a1 both exist there. IS NOT is
// needed for the type test: json_type gives NULL for a missing key, and <> would then give NULL
// and let the CASE run on.
#define VK_DESTINATION_SOUND                                                            \
  "CASE WHEN " VK_DESTINATION " IS NULL OR NOT json_valid(" VK_DESTINATION              \
  ") THEN 0 "                                                                           \
  "WHEN json_type(" VK_DESTINATION                                                      \
  ") <> 'object' THEN 0 "                                                               \
  "WHEN json_type(" VK_DESTINATION                                                      \
  ", '$.recoveryReference') IS NOT 'text' THEN 0 "                                      \
  "WHEN NOT EXISTS(SELECT 1 FROM spatial_migration_backups AS reference_backup "        \
  "WHERE reference_backup.run_id = run.id "                                             \
  "AND reference_backup.id = json_extract(" VK_DESTINATION                              \
  ", '$.recoveryReference')) THEN 0 "                                                   \
  "WHEN item.status <> 'IMPORTED' THEN (SELECT COUNT(*) FROM json_each(" VK_DESTINATION \
  ")) = 1 "                                                                             \
  "WHEN (SELECT COUNT(*) FROM json_each(" VK_DESTINATION                                \
  ")) <> 2 THEN 0 "                                                                     \
  "WHEN json_type(" VK_DESTINATION                                                      \
  ", '$.revisionId') = 'text' "                                                         \
  "AND json_type(" VK_DESTINATION                                                       \
  ", '$.artifactId') IS NULL "                                                          \
  "THEN EXISTS(SELECT 1 FROM spatial_revisions AS evidence_revision "                   \
  "WHERE evidence_revision.project_id = run.project_id "                                \
  "AND evidence_revision.id = json_extract(" VK_DESTINATION                             \
  ", '$.revisionId')) "                                                                 \
  "WHEN json_type(" VK_DESTINATION                                                      \
  ", '$.artifactId') = 'text' "                                                         \
  "AND json_type(" VK_DESTINATION                                                       \
  ", '$.revisionId') IS NULL "                                                          \
  "THEN EXISTS(SELECT 1 FROM spatial_artifacts AS evidence_artifact "                   \
  "WHERE evidence_artifact.owner_id = run.owner_id "                                    \
  "AND evidence_artifact.project_id = run.project_id "                                  \
  "AND evidence_artifact.id = json_extract(" VK_DESTINATION                             \
  ", '$.artifactId')) "                                                                 \
  "ELSE 0 END"

// Adds to the completeness test that no settled item has an unsound destination: each such item
// adds 1 to the sum, which must stay 0. The project must also have an active revision number above
// 0, and the run a backup.
constexpr std::string_view kVerificationPrerequisiteSql =
    "SELECT CASE WHEN " VK_ITEMS_COMPLETE
    " AND COALESCE(SUM(item.status IN ('IMPORTED', 'RECOVERY_ONLY', 'SKIPPED_AMBIGUOUS') "
    "AND NOT (" VK_DESTINATION_SOUND
    ")), 0) = 0 "
    "AND MAX(project.active_revision_number) > 0 "
    "AND EXISTS(SELECT 1 FROM spatial_migration_backups AS run_backup "
    "WHERE run_backup.run_id = ?2) "
    "THEN 1 ELSE 0 END" VK_RUN_ITEMS_FROM;

#undef VK_RUN_ITEMS_FROM
#undef VK_ITEMS_COMPLETE
#undef VK_DESTINATION_SOUND

// ?1 owner, ?2 project, ?3 inventory checksum, ?4 recovery reference, ?5 run.
constexpr std::string_view kRollbackRevisionSql =
    "SELECT COUNT(*) FROM astro_vastu_projects AS project "
    "JOIN spatial_revisions AS revision ON revision.project_id = project.id "
    "WHERE project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL "
    "AND project.active_revision_number = 1 AND project.active_revision_id = revision.id "
    "AND project.active_revision_hash = revision.content_hash AND revision.revision_number = 1 "
    "AND CASE WHEN revision.migration_report_json IS NOT NULL "
    "AND json_valid(revision.migration_report_json) "
    "AND json_type(revision.migration_report_json) = 'object' THEN "
    "json_type(revision.migration_report_json, '$.migrationVersion') = 'integer' "
    "AND json_extract(revision.migration_report_json, '$.migrationVersion') = 1 "
    "AND json_type(revision.migration_report_json, '$.inventoryChecksum') = 'text' "
    "AND json_extract(revision.migration_report_json, '$.inventoryChecksum') = ?3 "
    "AND json_type(revision.migration_report_json, '$.backupId') = 'text' "
    "AND json_extract(revision.migration_report_json, '$.backupId') = ?4 "
    "AND json_type(revision.migration_report_json, '$.projectId') = 'text' "
    "AND json_extract(revision.migration_report_json, '$.projectId') = ?2 "
    "ELSE 0 END "
    "AND CASE WHEN json_valid(revision.author_json) "
    "AND json_type(revision.author_json) = 'object' THEN "
    "json_type(revision.author_json, '$.kind') = 'text' "
    "AND json_extract(revision.author_json, '$.kind') = 'migration' ELSE 0 END "
    "AND EXISTS(SELECT 1 FROM spatial_migration_items AS item WHERE item.run_id = ?5 "
    "AND item.status = 'IMPORTED' AND CASE WHEN " VK_DESTINATION
    " IS NOT NULL "
    "AND json_valid(" VK_DESTINATION ") AND json_type(" VK_DESTINATION
    ") = 'object' THEN "
    "json_type(" VK_DESTINATION
    ", '$.revisionId') = 'text' "
    "AND json_extract(" VK_DESTINATION ", '$.revisionId') = revision.id ELSE 0 END)";

// Counts all revisions of the project. Together with a count of 1 from kRollbackRevisionSql, a 1
// here proves that the migration's revision is the only one.
constexpr std::string_view kRollbackRevisionCountSql =
    "SELECT COUNT(*) FROM spatial_revisions WHERE project_id = ?1";

// ?1 project, ?2 run. The artifact's owner is deliberately not considered.
constexpr std::string_view kRollbackForeignArtifactsSql =
    "SELECT COUNT(*) FROM spatial_artifacts AS artifact WHERE artifact.project_id = ?1 "
    "AND NOT EXISTS(SELECT 1 FROM spatial_migration_items AS item WHERE item.run_id = ?2 "
    "AND item.status IN ('IMPORTED', 'RECOVERY_ONLY', 'SKIPPED_AMBIGUOUS') "
    "AND CASE WHEN " VK_DESTINATION " IS NOT NULL AND json_valid(" VK_DESTINATION
    ") "
    "AND json_type(" VK_DESTINATION
    ") = 'object' THEN "
    "json_type(" VK_DESTINATION
    ", '$.artifactId') = 'text' "
    "AND json_extract(" VK_DESTINATION ", '$.artifactId') = artifact.id ELSE 0 END)";

#undef VK_DESTINATION

// Any analysis at all stops a rollback, since no condition here ties one to the run.
constexpr std::string_view kRollbackAnalysesSql =
    "SELECT COUNT(*) FROM spatial_analyses WHERE project_id = ?1";

// Unlike the prerequisite queries, 1 here means refusal. The untouched state is exactly one
// current envelope of version 1, no envelope above version 1 and no rotation row in whatever
// phase, so even a rotation that was started and never finished shows up.
constexpr std::string_view kRollbackKeyHistorySql =
    "SELECT CASE WHEN (SELECT COUNT(*) FROM spatial_project_key_envelopes "
    "WHERE project_id = ?1 AND is_current = 1 AND key_version = 1) <> 1 "
    "OR EXISTS(SELECT 1 FROM spatial_project_key_envelopes "
    "WHERE project_id = ?1 AND key_version > 1) "
    "OR EXISTS(SELECT 1 FROM spatial_project_key_rotations WHERE project_id = ?1) "
    "THEN 1 ELSE 0 END";

// The one answer for every unmet stage condition. It does not say which rule failed, so a caller
// cannot tell a missing backup from a mismatched checksum.
StoreError prerequisite_missing() { return migration_conflict(kMigrationPrerequisiteMissing); }

// The one integer of a statement that always yields a row.
StoreResult<std::int64_t> query_integer(Connection& connection, std::string_view sql,
                                        std::initializer_list<SqlParam> params) {
  auto value = query_optional_row<std::int64_t>(connection, sql, params,
                                                [](const RowReader& row) { return row.int64(0); });
  if (!value) return unexpected(std::move(value.error()));
  // The outer result carries a failed statement, the optional a missing row. The aggregate queries
  // cannot produce the latter, so it is reported as a store failure instead of being read as a
  // count of 0.
  if (!*value) return unexpected(store_error_from_sqlite(DbError{0, "statement yielded no row"}));
  return **value;
}

// True also promises that the value is a string, which lets entry_is_bound take its text with
// get_ref afterwards. Capitals are refused: 64 digits with one 'A' among them fail, because
// checksums are compared as text and a second spelling would never match.
bool is_lower_hex64(const json::Value& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The match is exact and case-sensitive. A value that is not a string gives false, so callers may
// take the text with get_ref once this is true.
bool is_one_of(const json::Value& value, std::initializer_list<std::string_view> texts) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (const std::string_view candidate : texts) {
    if (text == candidate) return true;
  }
  return false;
}

// The artifact kind that evidence of a source of `role` must have; none for
// the canonical geometry, which is imported as the revision.
std::optional<std::string_view> artifact_kind_for_role(std::string_view role) {
  if (role == "ATTACHMENT") return "LEGACY_ATTACHMENT";
  if (role == "REFERENCED_ARTIFACT") return "LEGACY_REFERENCE";
  if (role == "ALTERNATE_GEOMETRY") return "RECOVERY";
  // Any role not listed above ends here too, and artifact_is_evidence then refuses the artifact,
  // so a new role needs a line here before its artifacts can count.
  return std::nullopt;
}

// One row of kBindingSql. The checksum, count and ids come from the store's own columns, while
// report_json is the claim that check_binding measures against them.
struct BindingRow {
  std::string project_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string backup_id;
  std::string active_revision_id;
  std::string report_json;
};

// The indices are positions in the select list of kBindingSql and must move with it. Four of the
// columns are text ids or checksums, so a swap would not fail as a type error but as a report that
// never matches.
DbResult<BindingRow> map_binding_row(const RowReader& row) {
  BindingRow binding;
  FieldSink sink(row);
  sink.text(0, binding.project_id);
  sink.text(1, binding.inventory_checksum);
  sink.int64(2, binding.source_count);
  sink.text(3, binding.backup_id);
  sink.text(4, binding.active_revision_id);
  sink.text(5, binding.report_json);
  return sink.finish(std::move(binding));
}

// The run's binding row and its report, when the report is bound to the run,
// its backup, its project and the expected sources.
struct Binding {
  // Owns its texts and the parsed report, so nothing in it depends on the statement that read the
  // row.
  BindingRow row;
  json::Value report;
};

// Checks one report entry against the expected source at the same index. previous_position is
// carried from entry to entry by check_binding to enforce the order; names_revision is set only
// when the entry names the active revision, and the caller must pass it in as false.
bool entry_is_bound(const json::Value& entry, const ExpectedSource& expected, const BindingRow& row,
                    std::optional<std::size_t>& previous_position, bool& names_revision) {
  // Has to come first: the lookups by key further down work on a const value and need each of
  // these keys to be present. An additional key is refused as well.
  if (!has_exactly_keys(entry, {"sourceKey", "sourceChecksum", "parsedStatus", "role",
                                "disposition", "destination", "warnings"})) {
    return false;
  }
  const json::Value& key = entry["sourceKey"];
  if (!key.is_string()) return false;
  const auto& key_text = key.get_ref<const std::string&>();
  const auto registered = legacy_source_role(key_text);
  if (!registered) return false;
  // Positions must rise strictly, which rules out duplicates as well as disorder. Positions 0, 2,
  // 1 fail at the third entry because 1 <= 2, and 0, 0 fail at the second.
  if (previous_position && registered->first <= *previous_position) return false;
  previous_position = registered->first;

  const json::Value& checksum = entry["sourceChecksum"];
  const json::Value& parsed_status = entry["parsedStatus"];
  if (!is_lower_hex64(checksum)) return false;
  if (!is_one_of(parsed_status, {"VALID", "MALFORMED", "CONFLICTING"})) return false;
  // Being well formed is not enough: key, checksum and status must equal what the caller expects
  // for this index, so the expected list has to be in the same order as the report.
  if (expected.source_key != key_text ||
      expected.source_checksum != checksum.get_ref<const std::string&>() ||
      expected.parsed_status != parsed_status.get_ref<const std::string&>() ||
      expected.role != registered->second) {
    return false;
  }
  // The expected role was compared with the registered one just above, so this makes the report,
  // the caller and the register agree on it.
  if (!is_text(entry["role"], registered->second)) return false;

  const json::Value& warnings = entry["warnings"];
  if (!warnings.is_array()) return false;
  // Only the type is checked here; the content of the warnings is compared with the recorded item
  // in item_matches_entry.
  for (const auto& warning : warnings) {
    if (!warning.is_string()) return false;
  }

  const json::Value& disposition = entry["disposition"];
  const json::Value& destination = entry["destination"];
  if (!disposition.is_string() || !destination.is_object()) return false;
  const json::Value* reference = member(destination, "recoveryReference");
  // Every disposition needs this reference, and it must be the id of the backup that was joined to
  // the run.
  if (reference == nullptr || !is_text(*reference, row.backup_id)) return false;
  const json::Value* revision_id = member(destination, "revisionId");
  const json::Value* artifact_id = member(destination, "artifactId");
  const auto& disposition_text = disposition.get_ref<const std::string&>();
  if (disposition_text == "SKIPPED_AMBIGUOUS" || disposition_text == "RECOVERY_ONLY") {
    // The recovery reference is already known to be present, so a size of 1 means that it stands
    // alone and the source claims no imported result.
    if (destination.size() != 1) return false;
  } else if (disposition_text == "IMPORTED") {
    // Two keys are the reference plus one result. The two null tests are equal when neither id or
    // both are there, so {"recoveryReference":"b1","note":"x"} is refused although its size is
    // right.
    if (destination.size() != 2 || (revision_id == nullptr) == (artifact_id == nullptr)) {
      return false;
    }
  } else {
    return false;
  }
  if (revision_id != nullptr && revision_id->is_string()) {
    // Only the source at index 0 of kLegacySources may be imported as the revision, and the id it
    // names must be the project's active revision, not merely one of its revisions.
    if (key_text != kLegacySources[0].key || !is_text(*revision_id, row.active_revision_id)) {
      return false;
    }
    names_revision = true;
  }
  return true;
}

// Reads the binding row and checks the report against it; nothing when the row
// is missing or unreadable or any rule fails.
std::optional<Binding> check_binding(Connection& connection, std::string_view owner_id,
                                     std::string_view run_id,
                                     std::span<const ExpectedSource> expected) {
  auto read =
      query_optional_row<BindingRow>(connection, kBindingSql, {owner_id, run_id}, map_binding_row);
  if (!read || !*read) return std::nullopt;
  Binding binding{std::move(**read), {}};
  const BindingRow& row = binding.row;
  auto report = parse(row.report_json);
  if (!report) return std::nullopt;
  // The exact key set is tested first because the lookups after it, here and in the next
  // condition, need the keys to be there.
  if (!has_exactly_keys(
          *report, {"migrationVersion", "inventoryChecksum", "backupId", "projectId", "sources"}) ||
      !is_integer_one((*report)["migrationVersion"]) || !(*report)["sources"].is_array()) {
    return std::nullopt;
  }
  if (!is_text((*report)["inventoryChecksum"], row.inventory_checksum) ||
      !is_text((*report)["backupId"], row.backup_id) ||
      !is_text((*report)["projectId"], row.project_id)) {
    return std::nullopt;
  }
  const json::Value& sources = (*report)["sources"];
  // Three counts must agree: the report's, the caller's and the run's source_count. With 3
  // reported, 3 expected and a source_count of 4 the report is refused. This also protects the
  // loop below, which indexes expected by the report's positions.
  if (sources.empty() || sources.size() != expected.size() ||
      static_cast<std::int64_t>(sources.size()) != row.source_count) {
    return std::nullopt;
  }
  // Empty before the first entry, so that a source at position 0 is accepted.
  std::optional<std::size_t> previous_position;
  std::size_t revision_entries = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    bool names_revision = false;
    if (!entry_is_bound(sources[i], expected[i], row, previous_position, names_revision)) {
      return std::nullopt;
    }
    if (names_revision) ++revision_entries;
  }
  // Exactly one source must have become the active revision; with none, nothing in the report
  // would account for that revision.
  if (revision_entries != 1) return std::nullopt;
  // sources refers into *report, so the report is moved out only after the loop has finished with
  // it.
  binding.report = std::move(*report);
  return binding;
}

// Sorts the items by their position in kLegacySources, the order entry_is_bound demands of the
// report, so that row i can be compared with entry i. Unregistered keys sort last, and id settles
// ties. The keys are written into the SQL as literals; they come from that table and not from a
// caller, and must not contain a single quote.
std::string recorded_items_sql() {
  std::string sql =
      "SELECT source_key, source_checksum, status, destination_json, warning_json "
      "FROM spatial_migration_items WHERE run_id = ?1 ORDER BY CASE source_key";
  for (std::size_t i = 0; i < kLegacySources.size(); ++i) {
    sql.append(" WHEN '").append(kLegacySources[i].key).append("' THEN ");
    sql.append(std::to_string(i));
  }
  sql.append(" ELSE ").append(std::to_string(kLegacySources.size())).append(" END, id ASC");
  return sql;
}

// One row of kArtifactEvidenceSql, in the order of its select list.
struct ArtifactEvidence {
  std::string revision_id;
  std::string kind;
  std::string engine_version;
  std::string engine_provenance_json;
};

DbResult<ArtifactEvidence> map_artifact_evidence_row(const RowReader& row) {
  ArtifactEvidence artifact;
  FieldSink sink(row);
  sink.text(0, artifact.revision_id);
  sink.text(1, artifact.kind);
  sink.text(2, artifact.engine_version);
  sink.text(3, artifact.engine_provenance_json);
  return sink.finish(std::move(artifact));
}

// An item without a recorded destination or warnings cannot match. Nor can one still PENDING,
// since its status must equal the disposition and entry_is_bound lets only the three settled ones
// through. The JSON is compared as parsed values, so a difference in spacing alone does not
// matter.
bool item_matches_entry(const RecordedItemRow& item, const json::Value& entry) {
  if (!item.destination_json || !item.warning_json) return false;
  auto destination = parse(*item.destination_json);
  auto warnings = parse(*item.warning_json);
  if (!destination || !warnings) return false;
  return is_text(entry["sourceKey"], item.source_key) &&
         is_text(entry["sourceChecksum"], item.source_checksum) &&
         is_text(entry["disposition"], item.status) &&
         json::json_values_equal(entry["destination"], *destination) &&
         json::json_values_equal(entry["warnings"], *warnings);
}

// Expects an entry that entry_is_bound has accepted, as it takes the role, key and checksum as
// strings without testing them. The artifact must have the kind its source's role calls for, hang
// on the active revision and carry a provenance that repeats the run's inventory checksum and the
// entry's own key and checksum. A failed read counts as no evidence.
bool artifact_is_evidence(Connection& connection, std::string_view owner_id, const BindingRow& row,
                          const json::Value& entry, const std::string& artifact_id) {
  auto read = query_optional_row<ArtifactEvidence>(connection, kArtifactEvidenceSql,
                                                   {owner_id, row.project_id, artifact_id},
                                                   map_artifact_evidence_row);
  if (!read || !*read) return false;
  const ArtifactEvidence& artifact = **read;
  const auto kind = artifact_kind_for_role(entry["role"].get_ref<const std::string&>());
  if (!kind || artifact.kind != *kind) return false;
  if (artifact.revision_id != row.active_revision_id ||
      artifact.engine_version != kMigrationEngineVersion) {
    return false;
  }
  auto provenance = parse(artifact.engine_provenance_json);
  // The order of the conditions matters: the provenance must have parsed and have exactly these
  // keys before any of them is looked up.
  return provenance &&
         has_exactly_keys(*provenance, {"migrationVersion", "inventoryChecksum", "sourceKey",
                                        "sourceChecksum"}) &&
         is_integer_one((*provenance)["migrationVersion"]) &&
         is_text((*provenance)["inventoryChecksum"], row.inventory_checksum) &&
         is_text((*provenance)["sourceKey"], entry["sourceKey"].get_ref<const std::string&>()) &&
         is_text((*provenance)["sourceChecksum"],
                 entry["sourceChecksum"].get_ref<const std::string&>());
}

// The binding check again, then the recorded items and the project's
// artifacts must be exactly the evidence the report names.
bool check_evidence(Connection& connection, std::string_view owner_id, std::string_view run_id,
                    std::span<const ExpectedSource> expected) {
  const auto binding = check_binding(connection, owner_id, run_id, expected);
  if (!binding) return false;
  // row and sources refer into binding, which therefore has to live until the end of the function.
  const BindingRow& row = binding->row;
  const json::Value& sources = binding->report["sources"];

  auto statement = connection.prepare(recorded_items_sql());
  if (!statement || !bind_params(*statement, {run_id})) return false;
  auto items = collect_recorded_item_rows(*statement);
  // Equal counts are needed before the loop, which reads items and sources by the same index.
  if (!items || items->size() != sources.size()) return false;

  std::unordered_set<std::string> seen_keys;
  std::unordered_set<std::string> artifact_ids;
  std::size_t revision_entries = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json::Value& entry = sources[i];
    if (!seen_keys.insert(entry["sourceKey"].get<std::string>()).second) return false;
    if (!item_matches_entry((*items)[i], entry)) return false;
    const json::Value& destination = entry["destination"];
    if (const json::Value* revision_id = member(destination, "revisionId");
        revision_id != nullptr && revision_id->is_string()) {
      ++revision_entries;
    }
    const json::Value* artifact_id = member(destination, "artifactId");
    // Sources imported as the revision or kept only in the backup name no artifact, so there is
    // nothing further to look up for them.
    if (artifact_id == nullptr || !artifact_id->is_string()) continue;
    const auto& id = artifact_id->get_ref<const std::string&>();
    // Two sources may not share an artifact. The set also has to hold distinct ids for the final
    // count to mean anything.
    if (!artifact_ids.insert(id).second) return false;
    if (!artifact_is_evidence(connection, owner_id, row, entry, id)) return false;
  }
  if (revision_entries != 1) return false;

  auto count = query_integer(connection, kArtifactCountSql, {owner_id, row.project_id});
  // Each named artifact was found in the project and the ids are distinct, so equal counts mean
  // that the two sets are the same. If the report names 2 and the project holds 3, the third is
  // unexplained and the evidence fails. A failed count is also false.
  return count && *count == static_cast<std::int64_t>(artifact_ids.size());
}

// Keeps a database failure as its own error, and turns any other number than 1, so 2 as well as 0,
// into the missing prerequisite.
StoreResult<void> require_one(Connection& connection, std::string_view sql,
                              std::initializer_list<SqlParam> params) {
  auto value = query_integer(connection, sql, params);
  if (!value) return unexpected(std::move(value.error()));
  if (*value != 1) return unexpected(prerequisite_missing());
  return {};
}

}  // namespace

// Later stages repeat the checks of earlier ones before adding their own, so a run whose data
// changed in between is stopped at its next step. In the layered checks before the final query, a
// failed read is reported as a missing prerequisite too.
StoreResult<void> check_stage_prerequisites(Connection& connection, std::string_view owner_id,
                                            std::string_view run_id,
                                            std::span<const ExpectedSource> expected,
                                            MigrationStage target,
                                            const std::optional<std::string>& project_id) {
  switch (target) {
    case MigrationStage::Inventoried:
    case MigrationStage::BackupComplete:
      // These two stages cannot be reached through this check, whatever the data says.
      return unexpected(prerequisite_missing());
    case MigrationStage::ProjectCreated:
      // The only stage that uses the project_id argument; the queries of the later ones find the
      // project through the run's own row.
      return require_one(connection, kProjectPrerequisiteSql, {owner_id, project_id});
    case MigrationStage::RevisionsImported:
    case MigrationStage::ArtifactsImported:
    case MigrationStage::Verified:
    case MigrationStage::LegacyHidden:
      break;
  }
  if (!load_migration_revision(connection, owner_id, run_id)) {
    return unexpected(prerequisite_missing());
  }
  if (!check_binding(connection, owner_id, run_id, expected)) {
    return unexpected(prerequisite_missing());
  }
  // Artifacts are not examined for this stage, because check_evidence would demand the complete
  // set of them.
  if (target == MigrationStage::RevisionsImported) {
    return require_one(connection, kRevisionPrerequisiteSql, {owner_id, run_id});
  }
  if (!check_evidence(connection, owner_id, run_id, expected)) {
    return unexpected(prerequisite_missing());
  }
  if (target == MigrationStage::ArtifactsImported) {
    return require_one(connection, kItemsPrerequisiteSql, {owner_id, run_id});
  }
  // Verified and LegacyHidden share this test, so the soundness of every settled destination is
  // proved again before the last step.
  return require_one(connection, kVerificationPrerequisiteSql, {owner_id, run_id});
}

// Lets a repeated creation count as done only when the stored project is what this request would
// have made, down to created_at. A project deleted since then does not match, even if all the
// other fields are equal.
StoreResult<void> check_project_replay(const SpatialProject& stored,
                                       const SpatialProjectCreateInput& request) {
  const bool same =
      !stored.deleted_at && stored.id == request.project_id &&
      stored.owner_id == request.owner_id &&
      optional_text_eq(stored.organization_id, request.organization_id) &&
      stored.title == request.title && stored.property_program == request.property_program &&
      stored.locale == request.locale && stored.display_unit == request.display_unit &&
      stored.created_at == request.created_at;
  if (!same) return unexpected(migration_conflict(kMigrationProjectReplayMismatch));
  return {};
}

// Only an envelope of key version 1 matches, so a stored envelope of version 2 is refused even for
// the same project and time.
StoreResult<void> check_project_key_replay(const ProjectKeyEnvelope& stored,
                                           const SpatialProjectCreateInput& request) {
  const bool same = stored.project_id == request.project_id && stored.key_version == 1 &&
                    stored.wrapping_algorithm == "AES-256-GCM" &&
                    stored.created_at == request.created_at;
  if (!same) return unexpected(migration_conflict(kMigrationProjectKeyReplayMismatch));
  return {};
}

StoreResult<void> check_rollback_allowed(Connection& connection, const MigrationRun& run,
                                         std::string_view recovery_reference) {
  // Without a project the run has produced nothing a user could have worked on, so no further
  // check is needed.
  if (!run.project_id) return {};
  if (run.stage != MigrationStage::LegacyHidden) {
    return unexpected(migration_conflict(kMigrationRollbackProjectNotTerminal));
  }
  const StoreError user_work = migration_conflict(kMigrationRollbackUserWorkPresent);
  // When the migration's revision cannot be loaded, the project's content cannot be attributed to
  // the run and is treated as the user's.
  if (!load_migration_revision(connection, run.owner_id, run.id)) return unexpected(user_work);

  const std::string& project_id = *run.project_id;
  // Yields 1 only while the live project still stands on revision 1 with a matching hash, written
  // by the migration, whose report names this inventory, backup and project, and which an IMPORTED
  // item of the run gives as its destination.
  auto migration_revision =
      query_integer(connection, kRollbackRevisionSql,
                    {run.owner_id, project_id, run.inventory_checksum, recovery_reference, run.id});
  if (!migration_revision) return unexpected(std::move(migration_revision.error()));
  auto revisions = query_integer(connection, kRollbackRevisionCountSql, {project_id});
  if (!revisions) return unexpected(std::move(revisions.error()));
  // Counts the artifacts that no settled item of the run names as its destination, so artifacts
  // the run recorded itself do not stand in the way.
  auto foreign_artifacts =
      query_integer(connection, kRollbackForeignArtifactsSql, {project_id, run.id});
  if (!foreign_artifacts) return unexpected(std::move(foreign_artifacts.error()));
  auto analyses = query_integer(connection, kRollbackAnalysesSql, {project_id});
  if (!analyses) return unexpected(std::move(analyses.error()));
  auto key_history = query_integer(connection, kRollbackKeyHistorySql, {project_id});
  if (!key_history) return unexpected(std::move(key_history.error()));

  // The untouched state reads 1, 1, 0, 0, 0. Once a second revision is saved and made active, the
  // first count drops to 0 and the second rises to 2, and the rollback is refused. Failed reads
  // have already returned as errors of their own, so they are not mistaken for user work.
  if (*migration_revision != 1 || *revisions != 1 || *foreign_artifacts != 0 || *analyses != 0 ||
      *key_history != 0) {
    return unexpected(user_work);
  }
  return {};
}

}  // namespace vk::store
