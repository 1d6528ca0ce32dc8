#include "store/key_queries.hpp"

#include "store/column_reader.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

#include <string>
#include <utility>

#include "store/transaction.hpp"

namespace vk::store {
namespace {

#define VK_ROTATION_COLUMNS                                                                       \
  "SELECT rotation.project_id, project.owner_id, rotation.from_key_version, "                     \
  "rotation.target_key_version, rotation.phase, rotation.started_at, rotation.updated_at FROM "   \
  "spatial_project_key_rotations AS rotation JOIN astro_vastu_projects AS project ON project.id " \
  "= rotation.project_id WHERE "

constexpr std::string_view kCurrentKeyVersionSql =
    "SELECT envelope.key_version FROM spatial_project_key_envelopes AS envelope JOIN "
    "astro_vastu_projects AS project ON project.id = envelope.project_id WHERE project.owner_id = "
    "?1 AND project.id = ?2 AND project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL
    " AND envelope.is_current = 1";

constexpr std::string_view kLoadKeyEnvelopeSql =
    "SELECT envelope.project_id, envelope.key_version, envelope.wrapping_algorithm, "
    "envelope.nonce, envelope.ciphertext, envelope.created_at FROM spatial_project_key_envelopes "
    "AS envelope JOIN astro_vastu_projects AS project ON project.id = envelope.project_id WHERE "
    "project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL "
    "AND " VK_STORE_PROJECT_VISIBLE_SQL " AND envelope.key_version = ?3";

constexpr std::string_view kListUnfinishedRotationsSql =
    VK_ROTATION_COLUMNS "project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL
                        " AND rotation.phase != 'COMPLETE' ORDER BY rotation.started_at ASC, "
                        "rotation.project_id ASC";

constexpr std::string_view kLoadRotationSql = VK_ROTATION_COLUMNS
    "project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS "
    "NULL AND " VK_STORE_PROJECT_VISIBLE_SQL;

constexpr std::string_view kRetireOldEnvelopeSql =
    "UPDATE spatial_project_key_envelopes SET is_current = 0 WHERE project_id = ?1 AND "
    "key_version = ?2 AND is_current = 1";
constexpr std::string_view kPromoteTargetEnvelopeSql =
    "UPDATE spatial_project_key_envelopes SET is_current = 1 WHERE project_id = ?1 AND "
    "key_version = ?2";
constexpr std::string_view kMarkRotationCompleteSql =
    "UPDATE spatial_project_key_rotations SET phase = 'COMPLETE', updated_at = (SELECT created_at "
    "FROM spatial_project_key_envelopes WHERE project_id = ?1 AND key_version = ?2) WHERE "
    "project_id = ?1 AND target_key_version = ?2 AND phase = 'PREPARED'";

#undef VK_ROTATION_COLUMNS

StoreResult<Statement> prepare_with_texts(Connection& connection, std::string_view sql,
                                          std::string_view first, std::string_view second) {
  auto statement = connection.prepare(sql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = statement->bind_text(1, first); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  if (auto bound = statement->bind_text(2, second); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  return std::move(*statement);
}

// Runs one update bound to (text, integer) and requires exactly one changed row.
StoreResult<void> update_exactly_one(Connection& connection, std::string_view sql,
                                     std::string_view project_id, std::int64_t key_version) {
  auto changed = execute_write(connection, sql, {project_id, key_version});
  if (!changed) return unexpected(std::move(changed.error()));
  if (*changed != 1) return unexpected(repository_conflict(kKeyRotationConflict));
  return {};
}

StoreResult<std::optional<KeyRotation>> load_key_rotation(Connection& connection,
                                                          std::string_view owner_id,
                                                          std::string_view project_id) {
  auto statement = prepare_with_texts(connection, kLoadRotationSql, owner_id, project_id);
  if (!statement) return unexpected(statement.error());
  auto row = statement->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return std::optional<KeyRotation>();
  auto rotation = map_key_rotation_row(*statement);
  if (!rotation) return unexpected(rotation.error());
  return std::optional<KeyRotation>(std::move(*rotation));
}

StoreResult<void> complete_in_transaction(Connection& connection, const KeyRotation& listed) {
  auto found = load_key_rotation(connection, listed.owner_id, listed.project_id);
  if (!found) return unexpected(found.error());
  if (!*found || (*found)->target_key_version != listed.target_key_version)
    return unexpected(repository_conflict(kKeyRotationConflict));
  const KeyRotation& rotation = **found;

  if (rotation.phase == "COMPLETE") {
    auto current = current_key_version(connection, rotation.owner_id, rotation.project_id);
    if (!current) return unexpected(current.error());
    if (!*current || **current != rotation.target_key_version)
      return unexpected(repository_conflict(kKeyRotationConflict));
    return {};
  }
  if (rotation.phase != "PREPARED") return unexpected(repository_conflict(kKeyRotationConflict));

  // The old envelope stops being current before the new one starts: at most
  // one envelope of a project may be current at any moment.
  if (auto step = update_exactly_one(connection, kRetireOldEnvelopeSql, rotation.project_id,
                                     rotation.from_key_version);
      !step)
    return step;
  if (auto step = update_exactly_one(connection, kPromoteTargetEnvelopeSql, rotation.project_id,
                                     rotation.target_key_version);
      !step)
    return step;
  return update_exactly_one(connection, kMarkRotationCompleteSql, rotation.project_id,
                            rotation.target_key_version);
}

}  // namespace

StoreResult<std::optional<std::int64_t>> current_key_version(Connection& connection,
                                                             std::string_view owner_id,
                                                             std::string_view project_id) {
  return query_optional_row<std::int64_t>(connection, kCurrentKeyVersionSql, {owner_id, project_id},
                                          [](const RowReader& row) { return row.int64(0); });
}

StoreResult<std::optional<ProjectKeyEnvelope>> load_key_envelope(Connection& connection,
                                                                 std::string_view owner_id,
                                                                 std::string_view project_id,
                                                                 std::int64_t key_version) {
  return query_optional_row<ProjectKeyEnvelope>(
      connection, kLoadKeyEnvelopeSql, {owner_id, project_id, key_version}, map_envelope_row);
}

StoreResult<KeyRotation> map_key_rotation_row(const Statement& row) {
  KeyRotation rotation;
  FieldSink sink(RowReader{row});
  sink.text(0, rotation.project_id);
  sink.text(1, rotation.owner_id);
  sink.int64(2, rotation.from_key_version);
  sink.int64(3, rotation.target_key_version);
  sink.text(4, rotation.phase);
  sink.text(5, rotation.started_at);
  sink.text(6, rotation.updated_at);
  auto mapped = sink.finish(std::move(rotation));
  if (!mapped) return unexpected(store_error_from_sqlite(mapped.error()));
  return std::move(*mapped);
}

StoreResult<std::vector<KeyRotation>> list_unfinished_key_rotations(Connection& connection) {
  auto statement = connection.prepare(kListUnfinishedRotationsSql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  std::vector<KeyRotation> rotations;
  for (;;) {
    auto row = statement->step();
    if (!row) return unexpected(store_error_from_sqlite(row.error()));
    if (!*row) break;
    auto rotation = map_key_rotation_row(*statement);
    if (!rotation) return unexpected(rotation.error());
    rotations.push_back(std::move(*rotation));
  }
  return rotations;
}

StoreResult<void> complete_key_rotation(Connection& connection, const KeyRotation& listed) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return unexpected(transaction.error());
  if (auto done = complete_in_transaction(connection, listed); !done) return done;
  return transaction->commit();
}

}  // namespace vk::store
