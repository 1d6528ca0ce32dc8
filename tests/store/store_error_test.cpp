/*
 * Pins how failures from SQLite, the connection pool and the conflict helpers turn into StoreError
 * values, checking kind, message and details. Details are compared as dumped JSON text, so a
 * renamed key or changed spacing fails a test. The tests share no state and can run in any order.
 */
#include "store/store_error.hpp"

#include <gtest/gtest.h>

namespace vk::store {
namespace {

TEST(StoreError, MakeHasNoDetailsAndWithDetailsReplacesThem) {
  auto error = StoreError::make(StoreErrorKind::NotFound, msg::kNotFound);
  EXPECT_FALSE(error.details().has_value());
  auto detailed = error.with_details({{"kind", "x"}});
  EXPECT_EQ(detailed.kind(), StoreErrorKind::NotFound);
  EXPECT_EQ(detailed.message(), "not found");
  EXPECT_EQ(detailed.details()->dump(), R"({"kind":"x"})");
  // This call goes through an rvalue, and the dump must then hold only the later object.
  auto replaced = std::move(detailed).with_details({{"kind", "y"}});
  EXPECT_EQ(replaced.details()->dump(), R"({"kind":"y"})");
}

TEST(StoreErrorFromSqlite, ResultCodeTable) {
  struct Case {
    int code;
    const char* name;
    StoreErrorKind kind;
  };
  // SQLite keeps the primary code in the low byte and the extension above it: 11 | (1 << 8) is
  // 267, whose low byte is 11 again. Corruption must be recognised under its extended codes too,
  // while 26 | (1 << 8), or 282, no longer counts as NOTADB and becomes OTHER with kind Internal.
  const Case cases[] = {
      {26, "SQLITE_NOTADB", StoreErrorKind::Integrity},
      {11, "SQLITE_CORRUPT", StoreErrorKind::Integrity},
      {11 | (1 << 8), "SQLITE_CORRUPT", StoreErrorKind::Integrity},  // CORRUPT_VTAB
      {11 | (2 << 8), "SQLITE_CORRUPT", StoreErrorKind::Integrity},  // CORRUPT_SEQUENCE
      {11 | (3 << 8), "SQLITE_CORRUPT", StoreErrorKind::Integrity},  // CORRUPT_INDEX
      {14, "SQLITE_CANTOPEN", StoreErrorKind::Internal},
      {5, "SQLITE_BUSY", StoreErrorKind::Internal},
      {6, "SQLITE_LOCKED", StoreErrorKind::Internal},
      {13, "SQLITE_FULL", StoreErrorKind::Internal},
      {10, "SQLITE_IOERR", StoreErrorKind::Internal},
      {3, "SQLITE_PERM", StoreErrorKind::Internal},
      {8, "SQLITE_READONLY", StoreErrorKind::Internal},
      {23, "SQLITE_AUTH", StoreErrorKind::Internal},
      {19, "SQLITE_CONSTRAINT", StoreErrorKind::Internal},
      // Extended codes of other families are compared whole.
      {19 | (6 << 8), "OTHER", StoreErrorKind::Internal},  // CONSTRAINT_PRIMARYKEY
      {10 | (1 << 8), "OTHER", StoreErrorKind::Internal},  // IOERR_READ
      {26 | (1 << 8), "OTHER", StoreErrorKind::Internal},
      {1, "OTHER", StoreErrorKind::Internal},
      {0, "OTHER", StoreErrorKind::Internal},  // no row, wrong column type, ...
  };
  for (const auto& c : cases) {
    // The error's own text must not show up in the result: the expected message follows from the
    // kind, the details from the code.
    const auto error = store_error_from_sqlite(DbError{c.code, "text"});
    EXPECT_EQ(error.kind(), c.kind) << c.code;
    EXPECT_EQ(error.message(), c.kind == StoreErrorKind::Integrity ? "local store integrity error"
                                                                   : "local store error")
        << c.code;
    // For code 5 this builds {"sqlite_code":"SQLITE_BUSY"}.
    EXPECT_EQ(error.details()->dump(), std::string(R"({"sqlite_code":")") + c.name + "\"}")
        << c.code;
  }
}

TEST(StoreErrorFromPool, TimedOutInAnyCase) {
  EXPECT_EQ(store_error_from_pool("Connection TIMED OUT after 30s").details()->dump(),
            R"({"pool_kind":"pool_timeout"})");
  EXPECT_EQ(store_error_from_pool("timed out waiting for connection").details()->dump(),
            R"({"pool_kind":"pool_timeout"})");
  // The input equals the message of an integrity error, yet the kind stays Internal: a pool text
  // is not classified by such wording.
  const auto other = store_error_from_pool("local store integrity error");
  EXPECT_EQ(other.details()->dump(), R"({"pool_kind":"pool_error"})");
  EXPECT_EQ(other.message(), "local store pool error");
  EXPECT_EQ(other.kind(), StoreErrorKind::Internal);
}

TEST(ConflictHelpers, CarryTheReasonInKind) {
  // The reason lands in the details under "kind", which is separate from the error's own kind(),
  // here Conflict.
  const auto repo = repository_conflict("cas_conflict");
  EXPECT_EQ(repo.kind(), StoreErrorKind::Conflict);
  EXPECT_EQ(repo.message(), "spatial repository conflict");
  EXPECT_EQ(repo.details()->dump(), R"({"kind":"cas_conflict"})");
  const auto mig = migration_conflict("migration_stage_conflict");
  EXPECT_EQ(mig.message(), "spatial migration conflict");
  EXPECT_EQ(mig.details()->dump(), R"({"kind":"migration_stage_conflict"})");
}

TEST(MapHelpers, PassSuccessAndConvertFailure) {
  EXPECT_TRUE(map_sqlite_result(DbResult<void>{}));
  // Code 26 must come out as Integrity, as in the result code table, even with an empty text.
  EXPECT_EQ(map_sqlite_result(unexpected(DbError{26, ""})).error().kind(),
            StoreErrorKind::Integrity);
  EXPECT_EQ(*map_sqlite_changes(DbResult<std::int64_t>{7}), 7);
  EXPECT_EQ(map_command_ids_error(Expected<std::string, int>{"[\"a\"]"}).value(), "[\"a\"]");
  // The wrapped 1 is the error side, not a value. It leaves no trace in the result, which has a
  // fixed message and no details.
  const auto failed = map_command_ids_error(Expected<std::string, int>{unexpected(1)});
  EXPECT_EQ(failed.error().kind(), StoreErrorKind::Invalid);
  EXPECT_EQ(failed.error().message(), "revision command identifiers are invalid");
  EXPECT_FALSE(failed.error().details().has_value());
}

}  // namespace
}  // namespace vk::store
