/*
 * Brings a database up to date by running, in ascending order, each migration above the highest
 * version recorded in it. The list is validated before the database is touched, then the version
 * table is created if needed and the starting version read once. Each migration commits together
 * with its version row, so after a failure the earlier ones stay and a later run resumes behind
 * them.
 */
#include "store/schema_migrations.hpp"

#include <limits>

namespace vk::store {

// Versions must rise from entry to entry. A new entry needs a version above the last: a database
// that has already recorded 2 would skip anything numbered lower.
const std::array<Migration, 2> MIGRATIONS{{
    {"initial", kSchemaV1Sql, 1},
    {"astro_vastu_spatial", kSchemaV2Sql, 2},
}};

namespace {

constexpr const char* kCreateVersionTableSql =
    "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL PRIMARY KEY)";
// MAX over an empty table is NULL; COALESCE turns it into 0, so a new database runs every
// migration.
constexpr std::string_view kCurrentVersionSql =
    "SELECT COALESCE(MAX(version), 0) FROM schema_version";
constexpr std::string_view kInsertVersionSql = "INSERT INTO schema_version (version) VALUES (?1)";

StoreError invalid_set(std::string_view reason) {
  return StoreError::make(StoreErrorKind::Internal, msg::kInvalidEmbeddedSet)
      .with_details({{"reason", reason}});
}

StoreResult<std::uint32_t> read_current_version(Connection& connection) {
  auto stmt = connection.prepare(kCurrentVersionSql);
  if (!stmt) return unexpected(store_error_from_sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return unexpected(store_error_from_sqlite(row.error()));
  if (!*row) return unexpected(store_error_from_sqlite(DbError{0, "no schema version row"}));
  // SQLite would convert a text value to a number, possibly 0, and finished migrations would run
  // again.
  if (stmt->column_type(0) != kColumnInteger) {
    return unexpected(store_error_from_sqlite(DbError{0, "schema version is not an integer"}));
  }
  const std::int64_t version = stmt->column_int64(0);
  // Without this check the cast would wrap: 4294967296 would become 0.
  if (version < 0 || version > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(store_error_from_sqlite(DbError{0, "schema version out of range"}));
  }
  return static_cast<std::uint32_t>(version);
}

// Runs one migration and its version row inside one immediate transaction.
DbResult<void> apply_migration(Connection& connection, const Migration& migration) {
  // On failure this returns with the transaction possibly still open; run_migrations rolls it
  // back.
  if (auto begun = connection.execute_batch("BEGIN IMMEDIATE"); !begun) return begun;
  if (auto applied = connection.execute_batch(std::string(migration.sql)); !applied) {
    return applied;
  }
  auto insert = connection.prepare(kInsertVersionSql);
  if (!insert) return unexpected(insert.error());
  if (auto bound = insert->bind_int64(1, migration.version); !bound) return bound;
  if (auto inserted = insert->run(); !inserted) return inserted;
  return connection.execute_batch("COMMIT");
}

}  // namespace

std::string migration_label(const Migration& migration) {
  std::string digits = std::to_string(migration.version);
  // Pads to four digits, so version 2 gives "0002_astro_vastu_spatial"; longer numbers stay whole.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  digits.push_back('_');
  digits.append(migration.name);
  return digits;
}

StoreResult<void> validate_migrations(std::span<const Migration> migrations) {
  for (std::size_t i = 0; i < migrations.size(); ++i) {
    const std::uint32_t version = migrations[i].version;
    // Version 0 could never exceed the starting version and would be skipped silently.
    if (version == 0) return unexpected(invalid_set("version_zero"));
    if (i == 0) continue;
    const std::uint32_t previous = migrations[i - 1].version;
    // Comparing neighbours is enough to prove the whole order. Gaps such as 1, 3 are allowed.
    if (version == previous) return unexpected(invalid_set("duplicate_version"));
    if (version < previous) return unexpected(invalid_set("not_ascending"));
  }
  return {};
}

StoreResult<void> run_migrations(Connection& connection) {
  return run_migrations(connection, MIGRATIONS);
}

StoreResult<void> run_migrations(Connection& connection, std::span<const Migration> migrations) {
  if (auto valid = validate_migrations(migrations); !valid) return valid;
  if (auto created = connection.execute_batch(kCreateVersionTableSql); !created) {
    return unexpected(store_error_from_sqlite(created.error()));
  }
  auto start = read_current_version(connection);
  if (!start) return unexpected(start.error());
  const std::uint32_t start_version = *start;

  for (const Migration& migration : migrations) {
    if (migration.version <= start_version) continue;
    if (apply_migration(connection, migration)) continue;
    // The database's own cause is not kept: the caller offers recovery, not a diagnosis.
    if (!connection.autocommit()) (void)connection.execute_batch("ROLLBACK");
    // from_version is the version before this run, not the last one applied: starting at 0 with
    // migration 2 failing reports 0, although migration 1 is committed.
    return unexpected(StoreError::make(StoreErrorKind::Internal, msg::kMigrationFailed)
                          .with_details({{"recovery_dialog", "migration_failed"},
                                         {"from_version", start_version},
                                         {"to_version", migration.version},
                                         {"failed_migration", migration_label(migration)}}));
  }
  return {};
}

}  // namespace vk::store
