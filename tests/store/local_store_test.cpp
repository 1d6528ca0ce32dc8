#include "store/local_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/secret_bytes.hpp"
#include "store/connection.hpp"
#include "store/store_fixture.hpp"
#include "support/fault_vfs.hpp"
#include "support/temp_dir.hpp"

namespace vk::store {
namespace {

using testing::test_key;
using vk::testing::FaultVfs;
using vk::testing::IoFault;

std::string rows_of(Connection& connection) {
  auto statement = connection.prepare("SELECT group_concat(x) FROM t");
  if (!statement) return "prepare failed";
  auto row = statement->step();
  if (!row) return "failed: " + row.error().text;
  return std::string(statement->column_text(0));
}

// SQLCipher hands a page that could not be read to its decryption, fails
// that, and from then on refuses every page on that connection. The store
// lock's next holder gets a fresh connection instead.
TEST(LocalStore, AConnectionBrokenByAFailedReadIsReplacedAtTheNextHold) {
  FaultVfs vfs;
  vk::testing::TempDir dir;
  const auto key = test_key(31);
  {
    auto writer = open_store_connection(dir / "db", key);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1), (2);"));
  }
  auto connection = open_store_connection(dir / "db", key);
  ASSERT_TRUE(connection);
  EXPECT_FALSE(connection->suspect());
  LocalStore store(dir / "db", std::move(*connection), nullptr, SecretBytes(key));

  {
    auto hold = lock_repository_store(store);
    // A fresh read transaction reads the table's pages from the file.
    ASSERT_TRUE(hold->execute_batch("PRAGMA cache_size = 0"));
    vfs.fail_at(1, IoFault::IoError, false);
    EXPECT_NE(rows_of(*hold), "1,2");
    vfs.disarm();
    EXPECT_GT(vfs.failures(), 0U);
    EXPECT_TRUE(hold->suspect());
    EXPECT_NE(rows_of(*hold), "1,2") << "the connection recovered by itself";
  }
  auto hold = lock_repository_store(store);
  EXPECT_FALSE(hold->suspect());
  EXPECT_EQ(rows_of(*hold), "1,2");
}

TEST(LocalStore, AHealthyConnectionIsKept) {
  vk::testing::TempDir dir;
  const auto key = test_key(32);
  auto connection = open_store_connection(dir / "db", key);
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(x); INSERT INTO t VALUES (1);"));
  // A failed statement that does not touch the file leaves it trusted.
  EXPECT_FALSE(connection->execute_batch("INSERT INTO missing VALUES (1)"));
  EXPECT_FALSE(connection->suspect());
  LocalStore store(dir / "db", std::move(*connection), nullptr, SecretBytes(key));
  const sqlite3* before = lock_repository_store(store)->handle();
  EXPECT_EQ(lock_repository_store(store)->handle(), before);
}

// A read-only view (how a store on a read-only file system opens) must see
// what another program writes to the same files. Its files are looked at at
// every hold, and its connection opened afresh, immutable or reading the
// journal, when they moved; a hold that finds them as they were keeps it.
TEST(LocalStore, AViewOpensAfreshWhenItsFilesChange) {
  vk::testing::TempDir dir;
  const auto key = test_key(33);
  const auto write = [&](const char* sql) {
    auto writer = open_store_connection(dir / "db", key);
    if (!writer) {
      ADD_FAILURE() << "the writer did not open";
      return Connection();
    }
    EXPECT_TRUE(writer->execute_batch(sql));
    return std::move(*writer);
  };
  {
    Connection writer = write("CREATE TABLE t(x); INSERT INTO t VALUES (1);");
    ASSERT_TRUE(checkpoint_journal(writer));
  }
  ASSERT_FALSE(std::filesystem::exists(dir / "db-wal"));
  auto connection = open_store_connection(dir / "db", key, StoreAccess::Snapshot);
  ASSERT_TRUE(connection);
  LocalStore view(dir / "db", std::move(*connection), nullptr, SecretBytes(key),
                  StoreAccess::Snapshot);
  EXPECT_EQ(rows_of(*lock_repository_store(view)), "1");
  const sqlite3* kept = lock_repository_store(view)->handle();
  EXPECT_EQ(lock_repository_store(view)->handle(), kept);

  {
    // Frames in the journal while the writer stays open.
    Connection writer = write("INSERT INTO t VALUES (2);");
    EXPECT_EQ(rows_of(*lock_repository_store(view)), "1,2");
    ASSERT_TRUE(writer.execute_batch("INSERT INTO t VALUES (3);"));
    EXPECT_EQ(rows_of(*lock_repository_store(view)), "1,2,3");
    ASSERT_TRUE(checkpoint_journal(writer));
  }
  EXPECT_EQ(rows_of(*lock_repository_store(view)), "1,2,3");
  // Written and closed again: the main file alone changed.
  (void)write("INSERT INTO t VALUES (4);");
  EXPECT_EQ(rows_of(*lock_repository_store(view)), "1,2,3,4");
}

}  // namespace
}  // namespace vk::store
