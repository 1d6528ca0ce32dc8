/*
 * Exercises run_migrations on databases in temporary directories and checks which statements it
 * executes, what schema and version rows remain, and what error it returns. StatementLog hooks
 * into SQLite's tracing on the connection under test and reduces what runs to a short list, which
 * is compared with the list expected_run builds. The helper queries go through the same connection
 * and would be logged too, so a test looks at entries() before it asks for versions or object
 * names.
 */
#include "store/schema_migrations.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store_fixture.hpp"

namespace vk::store {
namespace {

using testing::open_test_store;
using testing::query_text;
using vk::testing::TempDir;

// The inner ORDER BY feeds group_concat in ascending order, so versions 1 and 2 read "1,2". Over
// an empty table group_concat gives NULL, which coalesce turns into an empty string.
std::string versions(Connection& connection) {
  return query_text(connection,
                    "SELECT coalesce(group_concat(version), '') FROM "
                    "(SELECT version FROM schema_version ORDER BY version)");
}

// SQLite's own objects, such as automatic indexes, have names starting with sqlite_ and are
// filtered out, so an untouched database yields an empty string.
std::string object_names(Connection& connection) {
  return query_text(connection,
                    "SELECT coalesce(group_concat(name), '') FROM (SELECT name FROM sqlite_master "
                    "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)");
}

// Records the shape of what a connection executes: transaction statements by
// name, version-row inserts, schema statements and reads, with runs of schema
// statements folded into one entry.
class StatementLog {
 public:
  // SQLite keeps this object's address as the callback context, so the log must stay where it was
  // built. It sees only statements that start after this point.
  explicit StatementLog(Connection& connection) : db_(connection.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_statement, this);
  }
  // An event mask of zero removes the callback. The handle must still be open here, so a test
  // declares its log after the connection, which destroys the log first.
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  StatementLog(const StatementLog&) = delete;
  StatementLog& operator=(const StatementLog&) = delete;

  [[nodiscard]] const std::vector<std::string>& entries() const { return entries_; }

 private:
  static int on_statement(unsigned, void* self, void* stmt, void*) {
    static_cast<StatementLog*>(self)->record(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  }
  void record(std::string_view sql) {
    std::string entry;
    // Transaction statements must match as a whole: "COMMIT;" with a semicolon would fall through
    // and be logged as schema.
    if (sql == "BEGIN IMMEDIATE" || sql == "COMMIT" || sql == "ROLLBACK") {
      entry = sql;
    } else if (sql.find("INSERT INTO schema_version") != std::string_view::npos) {
      entry = "version";
    } else if (sql.find("SELECT") != std::string_view::npos &&
               sql.find("CREATE") == std::string_view::npos) {
      // A CREATE whose body contains a SELECT, as a trigger's can, does not land here but counts
      // as schema.
      entry = "read";
    } else {
      entry = "schema";
    }
    // Only neighbouring schema entries fold; two reads in a row stay two entries.
    if (entry == "schema" && !entries_.empty() && entries_.back() == "schema") return;
    entries_.push_back(std::move(entry));
  }

  sqlite3* db_;
  std::vector<std::string> entries_;
};

const std::vector<std::string> kOneMigration = {"BEGIN IMMEDIATE", "schema", "version", "COMMIT"};

// A run starts with a schema statement and a read even when nothing is due, and each migration
// adds four entries. So expected_run(0) has 2 entries and expected_run(2) has 10.
std::vector<std::string> expected_run(int migrations) {
  std::vector<std::string> run = {"schema", "read"};
  for (int i = 0; i < migrations; ++i)
    run.insert(run.end(), kOneMigration.begin(), kOneMigration.end());
  return run;
}

TEST(MigrationLabel, PadsTheVersionToFourDigits) {
  EXPECT_EQ(migration_label(MIGRATIONS[0]), "0001_initial");
  EXPECT_EQ(migration_label(MIGRATIONS[1]), "0002_astro_vastu_spatial");
  // Four is a minimum width: a six-digit version is printed whole.
  EXPECT_EQ(migration_label(Migration{"wide", "", 123456}), "123456_wide");
}

TEST(RunMigrations, FreshDatabaseAppliesEachMigrationInItsOwnImmediateTransaction) {
  TempDir dir;
  auto connection = open_test_store(dir);
  StatementLog log(connection);
  ASSERT_TRUE(run_migrations(connection));
  EXPECT_EQ(log.entries(), expected_run(2));
  EXPECT_EQ(versions(connection), "1,2");
  EXPECT_TRUE(connection.autocommit());
}

TEST(RunMigrations, VersionOneDatabaseTakesOnlyMigrationTwo) {
  TempDir dir;
  auto connection = open_test_store(dir);
  ASSERT_TRUE(run_migrations(connection, std::span(MIGRATIONS).first(1)));
  EXPECT_EQ(versions(connection), "1");
  EXPECT_EQ(query_text(connection,
                       "SELECT count(*) FROM sqlite_master WHERE name = "
                       "'astro_vastu_projects'"),
            "0");

  StatementLog log(connection);
  ASSERT_TRUE(run_migrations(connection));
  // Six entries: the leading schema and read, then one transaction for version 2. Version 1 is not
  // replayed.
  EXPECT_EQ(log.entries(), expected_run(1));
  EXPECT_EQ(versions(connection), "1,2");
}

TEST(RunMigrations, CurrentOrNewerDatabaseIsLeftAlone) {
  struct Case {
    const char* name;
    const char* prepare;  // run on a database already at version 2
  };
  // A stored version above the last known one means there is nothing to do and is not an error.
  // 4294967295 is the largest value a 32-bit unsigned version can hold.
  const Case cases[] = {
      {"at version 2", ""},
      {"at version 3", "INSERT INTO schema_version VALUES (3)"},
      {"at the largest version", "INSERT INTO schema_version VALUES (4294967295)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto connection = open_test_store(dir);
    ASSERT_TRUE(run_migrations(connection));
    ASSERT_TRUE(connection.execute_batch(c.prepare));
    // Taken before the log is attached, so these queries leave no entries in it.
    const std::string before = versions(connection);
    const std::string objects = object_names(connection);

    StatementLog log(connection);
    ASSERT_TRUE(run_migrations(connection));
    EXPECT_EQ(log.entries(), expected_run(0));
    EXPECT_EQ(versions(connection), before);
    EXPECT_EQ(object_names(connection), objects);
  }
}

TEST(RunMigrations, ReopeningAMigratedFileRunsNothing) {
  TempDir dir;
  {
    // This connection is destroyed at the end of the block, before the second one opens.
    auto first = open_test_store(dir);
    ASSERT_TRUE(run_migrations(first));
  }
  auto again = open_test_store(dir);
  StatementLog log(again);
  ASSERT_TRUE(run_migrations(again));
  EXPECT_EQ(log.entries(), expected_run(0));
  EXPECT_EQ(versions(again), "1,2");
}

TEST(RunMigrations, InvalidEmbeddedSetFailsBeforeTouchingTheDatabase) {
  struct Case {
    std::vector<std::uint32_t> versions;
    const char* reason;
  };
  // Entries are checked from left to right, each first for zero and then against the one before
  // it. In {1, 3, 2, 0} the 2 fails the order before the 0 is reached, so the reason is
  // not_ascending; in {2, 0} the 0 itself is the first failing entry and gives version_zero.
  const Case cases[] = {
      {{0}, "version_zero"},
      {{1, 0}, "version_zero"},
      {{2, 0}, "version_zero"},  // zero is checked before the order
      {{1, 1}, "duplicate_version"},
      {{1, 2, 2}, "duplicate_version"},
      {{2, 1}, "not_ascending"},
      {{3, 1, 1}, "not_ascending"},  // the first failing entry decides
      {{1, 3, 2, 0}, "not_ascending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.versions));
    std::vector<Migration> set;
    for (std::uint32_t version : c.versions) {
      set.push_back(Migration{"m", "CREATE TABLE touched (x)", version});
    }
    TempDir dir;
    auto connection = open_test_store(dir);
    StatementLog log(connection);
    const auto result = run_migrations(connection, set);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreErrorKind::Internal);
    EXPECT_EQ(result.error().message(), "migrations: invalid embedded set");
    EXPECT_EQ(*result.error().details(), nlohmann::json({{"reason", c.reason}}));
    // Stricter than expected_run(0): even the leading schema statement and the version read must
    // not have run.
    EXPECT_TRUE(log.entries().empty());
    EXPECT_EQ(object_names(connection), "");
  }
}

TEST(RunMigrations, FailingMigrationRollsBackAndKeepsEarlierCommits) {
  struct Case {
    const char* name;
    const char* sql;
  };
  const Case cases[] = {
      {"statement fails midway", "CREATE TABLE half_built (x); SELECT * FROM no_such_table;"},
      // The migration's own statements commit only together with its version row.
      {"version row conflicts",
       "CREATE TABLE half_built (x); INSERT INTO schema_version VALUES (2);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Migration set[] = {MIGRATIONS[0], Migration{"astro_vastu_spatial", c.sql, 2}};
    TempDir dir;
    auto connection = open_test_store(dir);
    const auto result = run_migrations(connection, set);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreErrorKind::Internal);
    EXPECT_EQ(result.error().message(), "migration failed");
    // from_version stays 0 although migration 1 committed during this very run: it is the version
    // found at the start, not the last one reached.
    EXPECT_EQ(*result.error().details(),
              nlohmann::json({{"recovery_dialog", "migration_failed"},
                              {"from_version", 0},
                              {"to_version", 2},
                              {"failed_migration", "0002_astro_vastu_spatial"}}));
    EXPECT_TRUE(connection.autocommit());
    // Version 1 survives because its own COMMIT came before migration 2 began.
    EXPECT_EQ(versions(connection), "1");
    EXPECT_EQ(
        query_text(connection, "SELECT count(*) FROM sqlite_master WHERE name = 'half_built'"),
        "0");
  }
}

TEST(RunMigrations, RealMigrationTwoFailingReportsTheVersionTheRunStartedFrom) {
  TempDir dir;
  auto connection = open_test_store(dir);
  ASSERT_TRUE(run_migrations(connection, std::span(MIGRATIONS).first(1)));
  // A table of the same name left behind by hand: migration 2's plain CREATE fails.
  ASSERT_TRUE(connection.execute_batch("CREATE TABLE spatial_analyses (x)"));
  const auto result = run_migrations(connection);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "migration failed");
  EXPECT_EQ(*result.error().details(),
            nlohmann::json({{"recovery_dialog", "migration_failed"},
                            {"from_version", 1},
                            {"to_version", 2},
                            {"failed_migration", "0002_astro_vastu_spatial"}}));
  EXPECT_EQ(versions(connection), "1");
  EXPECT_EQ(query_text(connection,
                       "SELECT count(*) FROM sqlite_master WHERE name = 'astro_vastu_projects'"),
            "0");

  // Once the obstacle is gone the next run picks up where the last one stopped.
  ASSERT_TRUE(connection.execute_batch("DROP TABLE spatial_analyses"));
  ASSERT_TRUE(run_migrations(connection));
  EXPECT_EQ(versions(connection), "1,2");
}

TEST(RunMigrations, UnreadableStoredVersionFailsBeforeAnyMigration) {
  // 4294967296 is one past the 32-bit unsigned maximum and -1 lies below zero. Text and fractions
  // are refused rather than converted, so 1.5 is not taken as version 1.
  const char* const cases[] = {
      "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); "
      "INSERT INTO schema_version VALUES (4294967296);",
      "CREATE TABLE schema_version (version INTEGER NOT NULL PRIMARY KEY); "
      "INSERT INTO schema_version VALUES (-1);",
      // A hand-made table of another shape: the runner's CREATE leaves it alone.
      "CREATE TABLE schema_version (version TEXT); INSERT INTO schema_version VALUES ('two');",
      "CREATE TABLE schema_version (version REAL); INSERT INTO schema_version VALUES (1.5);",
  };
  for (const char* prepare : cases) {
    SCOPED_TRACE(prepare);
    TempDir dir;
    auto connection = open_test_store(dir);
    ASSERT_TRUE(connection.execute_batch(prepare));
    const auto result = run_migrations(connection);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StoreErrorKind::Internal);
    // An unreadable version is reported as a plain store error, without the recovery details that
    // a failing migration carries.
    EXPECT_EQ(result.error().message(), "local store error");
    EXPECT_EQ(*result.error().details(), nlohmann::json({{"sqlite_code", "OTHER"}}));
    EXPECT_EQ(object_names(connection), "schema_version");
  }
}

}  // namespace
}  // namespace vk::store
