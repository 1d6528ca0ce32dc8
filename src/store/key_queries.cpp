/*
 * Reads wrapped project keys and their rotation records from SQLite, and finishes a rotation that
 * was left prepared. Every read joins the project row and skips deleted projects and those hidden
 * by a migration run, so such a project looks the same as one that does not exist. Completion
 * takes a rotation as listed earlier, loads it again inside a transaction, then moves the current
 * mark from the old envelope to the target one and closes the record. SQLite failures come back as
 * store errors, a state that does not fit as a key rotation conflict, and an absent row as an
 * empty optional.
 */
#include "store/key_queries.hpp"

#include "store/column_reader.hpp"
#include "store/transaction.hpp"

#include <string>
#include <utility>

#include "store/transaction.hpp"

namespace vk::store {
namespace {

// A project is visible to its owner while no migration run of that owner
// naming it stands anywhere but at "LEGACY_HIDDEN" with resolution "ACTIVE".
#define VK_VISIBLE_PROJECT                                                                     \
  "NOT EXISTS(SELECT 1 FROM spatial_migration_runs AS visibility_run WHERE "                   \
  "visibility_run.owner_id = project.owner_id AND visibility_run.project_id = project.id AND " \
  "(visibility_run.stage <> 'LEGACY_HIDDEN' OR visibility_run.resolution <> 'ACTIVE'))"

// The column order is a contract with map_key_rotation_row, which reads by index 0 to 6. The text
// stops after WHERE, so each user must append its own conditions.
#define VK_ROTATION_COLUMNS                                                                       \
  "SELECT rotation.project_id, project.owner_id, rotation.from_key_version, "                     \
  "rotation.target_key_version, rotation.phase, rotation.started_at, rotation.updated_at FROM "   \
  "spatial_project_key_rotations AS rotation JOIN astro_vastu_projects AS project ON project.id " \
  "= rotation.project_id WHERE "

// Yields no row both when the project is not visible to this owner and when none of its envelopes
// is marked current.
constexpr std::string_view kCurrentKeyVersionSql =
    "SELECT envelope.key_version FROM spatial_project_key_envelopes AS envelope JOIN "
    "astro_vastu_projects AS project ON project.id = envelope.project_id WHERE project.owner_id = "
    "?1 AND project.id = ?2 AND project.deleted_at IS NULL AND " VK_VISIBLE_PROJECT
    " AND envelope.is_current = 1";

// Does not look at is_current, so a retired envelope or a target not yet promoted can be loaded by
// its version.
constexpr std::string_view kLoadKeyEnvelopeSql =
    "SELECT envelope.project_id, envelope.key_version, envelope.wrapping_algorithm, "
    "envelope.nonce, envelope.ciphertext, envelope.created_at FROM spatial_project_key_envelopes "
    "AS envelope JOIN astro_vastu_projects AS project ON project.id = envelope.project_id WHERE "
    "project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS NULL "
    "AND " VK_VISIBLE_PROJECT " AND envelope.key_version = ?3";

// Takes no parameters and covers every owner. The project id breaks ties between equal start
// times, which keeps the order stable.
constexpr std::string_view kListUnfinishedRotationsSql =
    VK_ROTATION_COLUMNS "project.deleted_at IS NULL AND " VK_VISIBLE_PROJECT
                        " AND rotation.phase != 'COMPLETE' ORDER BY rotation.started_at ASC, "
                        "rotation.project_id ASC";

// Has no phase condition, so a rotation that is already COMPLETE is still found and can be told
// apart from a missing one.
constexpr std::string_view kLoadRotationSql = VK_ROTATION_COLUMNS
    "project.owner_id = ?1 AND project.id = ?2 AND project.deleted_at IS "
    "NULL AND " VK_VISIBLE_PROJECT;

// The is_current condition makes this change no row when the old envelope is not the current one,
// which update_exactly_one reports as a conflict.
constexpr std::string_view kRetireOldEnvelopeSql =
    "UPDATE spatial_project_key_envelopes SET is_current = 0 WHERE project_id = ?1 AND "
    "key_version = ?2 AND is_current = 1";
// SQLite counts a matched row as changed even if its value stays the same, so a count of zero here
// means the target envelope does not exist.
constexpr std::string_view kPromoteTargetEnvelopeSql =
    "UPDATE spatial_project_key_envelopes SET is_current = 1 WHERE project_id = ?1 AND "
    "key_version = ?2";
// The time comes from the target envelope's created_at and not from a clock, so completing late
// records the same value as completing at once.
constexpr std::string_view kMarkRotationCompleteSql =
    "UPDATE spatial_project_key_rotations SET phase = 'COMPLETE', updated_at = (SELECT created_at "
    "FROM spatial_project_key_envelopes WHERE project_id = ?1 AND key_version = ?2) WHERE "
    "project_id = ?1 AND target_key_version = ?2 AND phase = 'PREPARED'";

#undef VK_ROTATION_COLUMNS
#undef VK_VISIBLE_PROJECT

// Carries a value or a translated SQLite error from a DbResult into a StoreResult.
template <class T>
StoreResult<T> to_store(DbResult<T> result) {
  if (!result) return unexpected(store_error_from_sqlite(result.error()));
  return std::move(*result);
}

// Binds only ?1 and ?2. A statement with further parameters needs them bound by the caller before
// its first step.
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
  auto statement = connection.prepare(sql);
  if (!statement) return unexpected(store_error_from_sqlite(statement.error()));
  if (auto bound = statement->bind_text(1, project_id); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  if (auto bound = statement->bind_int64(2, key_version); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  if (auto done = statement->run(); !done) return unexpected(store_error_from_sqlite(done.error()));
  // The count belongs to the update that has just run, so no other write may come between the two.
  // Zero rows means the expected state was not there.
  if (connection.changes() != 1) return unexpected(repository_conflict(kKeyRotationConflict));
  return {};
}

// Also serves as the owner and visibility check for completion, since the updates that follow
// filter by project id and version alone.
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

// Must run inside the caller's transaction, because it writes in three steps. For a rotation from
// 3 to 4, envelope 3 loses the current mark, envelope 4 gains it, and the record goes from
// PREPARED to COMPLETE.
StoreResult<void> complete_in_transaction(Connection& connection, const KeyRotation& listed) {
  auto found = load_key_rotation(connection, listed.owner_id, listed.project_id);
  if (!found) return unexpected(found.error());
  // The listed entry may be stale. If it names target 4 and the stored record now names 5, it is a
  // different rotation and must not be completed on the old entry's behalf.
  if (!*found || (*found)->target_key_version != listed.target_key_version)
    return unexpected(repository_conflict(kKeyRotationConflict));
  const KeyRotation& rotation = **found;

  // Completing twice succeeds without writing, but only if the target is still the current
  // version. With target 4 and current version 5, or none, it is a conflict.
  if (rotation.phase == "COMPLETE") {
    auto current = current_key_version(connection, rotation.owner_id, rotation.project_id);
    if (!current) return unexpected(current.error());
    if (!*current || **current != rotation.target_key_version)
      return unexpected(repository_conflict(kKeyRotationConflict));
    return {};
  }
  // Refuses any other phase before the first write.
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
  // The phase condition in this statement checks PREPARED once more at the moment of the write.
  return update_exactly_one(connection, kMarkRotationCompleteSql, rotation.project_id,
                            rotation.target_key_version);
}

}  // namespace

// Reads only the first row, relying on the rule that a project has at most one current envelope.
StoreResult<std::optional<std::int64_t>> current_key_version(Connection& connection,
                                                             std::string_view owner_id,
                                                             std::string_view project_id) {
  auto statement = prepare_with_texts(connection, kCurrentKeyVersionSql, owner_id, project_id);
  if (!statement) return unexpected(statement.error());
  auto row = statement->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return std::optional<std::int64_t>();
  auto version = to_store(RowReader(*statement).int64(0));
  if (!version) return unexpected(version.error());
  return std::optional<std::int64_t>(*version);
}

// An empty optional means no such version or a project not visible to this owner; an unreadable
// column is an error instead.
StoreResult<std::optional<ProjectKeyEnvelope>> load_key_envelope(Connection& connection,
                                                                 std::string_view owner_id,
                                                                 std::string_view project_id,
                                                                 std::int64_t key_version) {
  auto statement = prepare_with_texts(connection, kLoadKeyEnvelopeSql, owner_id, project_id);
  if (!statement) return unexpected(statement.error());
  if (auto bound = statement->bind_int64(3, key_version); !bound)
    return unexpected(store_error_from_sqlite(bound.error()));
  auto row = statement->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return std::optional<ProjectKeyEnvelope>();

  // The indexes follow the SELECT list of kLoadKeyEnvelopeSql and must change together with it.
  auto id = RowReader(*statement).text(0);
  auto version = RowReader(*statement).int64(1);
  auto algorithm = RowReader(*statement).text(2);
  auto nonce = RowReader(*statement).bytes(3);
  auto ciphertext = RowReader(*statement).bytes(4);
  auto created_at = RowReader(*statement).text(5);
  // Checks every column before any is dereferenced below. The pointers refer to errors held in the
  // locals above, and the first failure in column order is the one reported.
  for (const DbError* failed :
       {id ? nullptr : &id.error(), version ? nullptr : &version.error(),
        algorithm ? nullptr : &algorithm.error(), nonce ? nullptr : &nonce.error(),
        ciphertext ? nullptr : &ciphertext.error(), created_at ? nullptr : &created_at.error()}) {
    if (failed != nullptr) return unexpected(store_error_from_sqlite(*failed));
  }
  return std::optional<ProjectKeyEnvelope>(
      ProjectKeyEnvelope{std::move(*id), *version, std::move(*algorithm), std::move(*nonce),
                         std::move(*ciphertext), std::move(*created_at)});
}

// The statement must be standing on a row of a query built from VK_ROTATION_COLUMNS.
StoreResult<KeyRotation> map_key_rotation_row(const Statement& row) {
  auto project_id = RowReader(row).text(0);
  auto owner_id = RowReader(row).text(1);
  auto from = RowReader(row).int64(2);
  auto target = RowReader(row).int64(3);
  auto phase = RowReader(row).text(4);
  auto started_at = RowReader(row).text(5);
  auto updated_at = RowReader(row).text(6);
  for (const DbError* failed :
       {project_id ? nullptr : &project_id.error(), owner_id ? nullptr : &owner_id.error(),
        from ? nullptr : &from.error(), target ? nullptr : &target.error(),
        phase ? nullptr : &phase.error(), started_at ? nullptr : &started_at.error(),
        updated_at ? nullptr : &updated_at.error()}) {
    if (failed != nullptr) return unexpected(store_error_from_sqlite(*failed));
  }
  return KeyRotation{
      std::move(*project_id), std::move(*owner_id),  *from, *target, std::move(*phase),
      std::move(*started_at), std::move(*updated_at)};
}

// One unreadable row fails the whole list, so a caller never takes a partial list for a complete
// one.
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

// A deferred transaction takes no write lock until the first update, so the already completed case
// only reads. On failure the function returns before commit is called.
StoreResult<void> complete_key_rotation(Connection& connection, const KeyRotation& listed) {
  auto transaction = Transaction::begin_deferred(connection);
  if (!transaction) return unexpected(transaction.error());
  if (auto done = complete_in_transaction(connection, listed); !done) return done;
  return transaction->commit();
}

}  // namespace vk::store
