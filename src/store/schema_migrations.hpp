#pragma once
// The forward-only schema migrations compiled into the program, and the runner
// that brings a database up to the newest of them.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// One numbered migration. Its SQL is a batch without transaction statements
// or connection settings: the runner wraps it in its own transaction.
struct Migration {
  std::string_view name;
  std::string_view sql;
  std::uint32_t version = 0;
};

// The SQL of schema versions 1 and 2.
extern const std::string_view kSchemaV1Sql;
extern const std::string_view kSchemaV2Sql;

// The embedded migrations, in the order they are applied.
extern const std::array<Migration, 2> MIGRATIONS;

// The version zero-padded to at least four digits, an underscore and the name,
// as in "0002_astro_vastu_spatial".
[[nodiscard]] std::string migration_label(const Migration& migration);

// Checks that no version is 0 and that versions strictly ascend. Fails with
// Internal "migrations: invalid embedded set" and {"reason": "version_zero" |
// "duplicate_version" | "not_ascending"}; the first failing entry decides.
[[nodiscard]] StoreResult<void> validate_migrations(std::span<const Migration> migrations);

// Brings the database on `connection` (keyed and brought up, not yet shared)
// forward through every migration newer than its recorded version, each in its
// own "BEGIN IMMEDIATE" transaction together with its row in schema_version.
// A database already at or beyond the newest version is left unchanged.
//
// Errors: an invalid set fails before any statement runs (see above); a failure
// creating or reading schema_version comes from store_error_from_sqlite (a
// stored version that is not an integer in 0..4294967295 is "OTHER"); a failing
// migration is rolled back and gives Internal "migration failed" with
// {"recovery_dialog", "from_version" (the version the run started from),
// "to_version", "failed_migration"}. Migrations committed before it stay.
[[nodiscard]] StoreResult<void> run_migrations(Connection& connection);
[[nodiscard]] StoreResult<void> run_migrations(Connection& connection,
                                               std::span<const Migration> migrations);

}  // namespace vk::store
