// A connection keeps the statements given back to it and hands them out again
// for the same text: what a reused statement must not carry over.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "store/sqlite.hpp"

namespace vk::store {
namespace {

// How often this compiled statement has run to completion or been reset
// after a step: proof that two prepares yielded one statement.
int runs_of(const Statement& statement) {
  return sqlite3_stmt_status(statement.handle(), SQLITE_STMTSTATUS_RUN, 0);
}

Connection memory_database() {
  auto connection = Connection::open(":memory:", Connection::kStoreFlags);
  EXPECT_TRUE(connection.has_value());
  EXPECT_TRUE(connection->execute_batch("CREATE TABLE t (a INTEGER UNIQUE, b TEXT);"));
  return std::move(*connection);
}

// Rows 1, 2, 3 and the statement that reads them in order.
constexpr std::string_view kSelect = "SELECT a FROM t ORDER BY a";
Connection three_rows() {
  Connection db = memory_database();
  EXPECT_TRUE(db.execute_batch("INSERT INTO t (a) VALUES (1), (2), (3);"));
  return db;
}

TEST(StatementReuse, AGivenBackStatementComesBackWithNoBindings) {
  Connection db = memory_database();
  constexpr std::string_view kInsert = "INSERT INTO t (a, b) VALUES (?1, ?2)";
  {
    auto insert = db.prepare(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, 1));
    ASSERT_TRUE(insert->bind_text(2, "first"));
    ASSERT_TRUE(insert->run());
  }
  {
    auto insert = db.prepare(kInsert);
    ASSERT_TRUE(insert);
    EXPECT_EQ(runs_of(*insert), 1) << "the first statement was compiled again";
    // ?2 left unbound must be NULL, not the text of the earlier use.
    ASSERT_TRUE(insert->bind_int64(1, 2));
    ASSERT_TRUE(insert->run());
  }
  auto b = db.prepare("SELECT b IS NULL FROM t WHERE a = 2");
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->step().value_or(false));
  EXPECT_EQ(b->column_int64(0), 1);
}

TEST(StatementReuse, StatementsInUseAtOnceAreDistinct) {
  Connection db = three_rows();
  auto outer = db.prepare(kSelect);
  auto inner = db.prepare(kSelect);
  ASSERT_TRUE(outer && inner);
  EXPECT_NE(outer->handle(), inner->handle());
  ASSERT_TRUE(outer->step().value_or(false));
  ASSERT_TRUE(inner->step().value_or(false));
  ASSERT_TRUE(inner->step().value_or(false));
  EXPECT_EQ(outer->column_int64(0), 1);
  EXPECT_EQ(inner->column_int64(0), 2);
}

TEST(StatementReuse, AStatementLeftMidwayIsResetWhenGivenBack) {
  Connection db = three_rows();
  {
    auto select = db.prepare(kSelect);
    ASSERT_TRUE(select);
    ASSERT_TRUE(select->step().value_or(false));
    ASSERT_TRUE(select->step().value_or(false));
  }
  // A statement still stepping would hold the table: the drop would fail.
  ASSERT_TRUE(db.execute("DROP TABLE t"));
  // A kept statement is compiled again for the changed schema, and fails.
  auto select = db.prepare(kSelect);
  EXPECT_TRUE(!select || !select->step()) << "a kept statement outlived its table";
}

TEST(StatementReuse, AStatementWhoseStepFailedIsCompiledAfresh) {
  Connection db = memory_database();
  constexpr std::string_view kInsert = "INSERT INTO t (a) VALUES (?1)";
  for (const int value : {7, 7}) {
    auto insert = db.prepare(kInsert);
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_int64(1, value));
    (void)insert->run();  // the second fails: the column is unique
  }
  auto again = db.prepare(kInsert);
  ASSERT_TRUE(again);
  EXPECT_EQ(runs_of(*again), 0) << "the statement that failed was kept";
}

TEST(StatementReuse, AStatementMayOutliveItsConnection) {
  Connection db = memory_database();
  auto select = db.prepare("SELECT a FROM t");
  ASSERT_TRUE(select);
  Connection moved = std::move(db);
  moved.close();
  // Destroyed after the close: finalized on its own, nothing kept or leaked.
  *select = Statement();
}

}  // namespace
}  // namespace vk::store
