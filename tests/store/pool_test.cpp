#include "store/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "store_fixture.hpp"

namespace vk::store {
namespace {

using testing::query_text;
using testing::test_key;
using vk::testing::TempDir;

class KeyedPool : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connection = open_store_connection(dir_ / "db", key_);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(x TEXT); INSERT INTO t VALUES ('v');"));
    writer_ = std::move(*connection);
  }
  TempDir dir_;
  std::array<std::uint8_t, 32> key_ = test_key(11);
  Connection writer_;
};

TEST_F(KeyedPool, SizeZeroOpensOneConnection) {
  auto pool = build_keyed_pool(dir_ / "db", key_, 0);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ((*pool)->max_size(), 1u);
  EXPECT_EQ((*pool)->open_count(), 1u);
}

TEST_F(KeyedPool, ConnectionsAreKeyedReadOnlyAndConfigured) {
  auto pool = build_keyed_pool(dir_ / "db", key_, 8);
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->open_count(), 8u);
  auto connection = (*pool)->get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(query_text(**connection, "SELECT x FROM t"), "v");
  EXPECT_EQ(query_text(**connection, "PRAGMA foreign_keys"), "1");
  const auto write = (*connection)->execute_batch("INSERT INTO t VALUES ('w');");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().code & 0xff, 8);  // SQLITE_READONLY
}

TEST_F(KeyedPool, WrongKeyFailsWithThePoolErrorAfterTheWait) {
  PoolSettings settings;
  settings.connection_timeout = std::chrono::milliseconds(300);
  auto pool = build_keyed_pool(dir_ / "db", test_key(12), 2, settings);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().kind(), StoreErrorKind::Internal);
  EXPECT_EQ(pool.error().message(), "local store pool error");
  EXPECT_EQ(pool.error().details()->dump(), R"({"pool_kind":"pool_timeout"})");
}

TEST_F(KeyedPool, PooledConnectionsNeverSwitchJournalMode) {
  // The initializer of a read-only connection must not send the WAL statement:
  // on a rollback-journal file the mode stays "delete".
  TempDir other;
  {
    auto connection = Connection::open((other / "db").string(), Connection::kStoreFlags);
    ASSERT_TRUE(connection);
    const SecretBytes text = secret_hex_from_key(key_);
    ASSERT_TRUE(apply_key_pragmas(*connection, text));
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(x);"));
  }
  auto pool = build_keyed_pool(other / "db", key_, 1);
  ASSERT_TRUE(pool);
  auto connection = (*pool)->get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(query_text(**connection, "PRAGMA journal_mode"), "delete");
}

TEST(ConnectionPool, RetiresIdleConnectionsAndRefills) {
  TempDir dir;
  std::atomic<int> opened{0};
  PoolSettings settings;
  settings.max_size = 2;
  settings.idle_timeout = std::chrono::milliseconds(50);
  settings.housekeeping_interval = std::chrono::milliseconds(20);
  auto pool = ConnectionPool::build(dir / "db", Connection::kStoreFlags, settings,
                                    [&](Connection&) -> StoreResult<void> {
                                      ++opened;
                                      return {};
                                    });
  ASSERT_TRUE(pool);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (opened < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(opened.load(), 6);
  auto connection = (*pool)->get();
  EXPECT_TRUE(connection);
}

TEST(ConnectionPool, GetWaitsForAReturnedConnection) {
  TempDir dir;
  PoolSettings settings;
  settings.max_size = 1;
  settings.connection_timeout = std::chrono::milliseconds(200);
  auto pool = ConnectionPool::build(dir / "db", Connection::kStoreFlags, settings,
                                    [](Connection&) -> StoreResult<void> { return {}; });
  ASSERT_TRUE(pool);
  {
    auto first = (*pool)->get();
    ASSERT_TRUE(first);
    auto second = (*pool)->get();
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().find("timed out"), std::string::npos);
  }
  EXPECT_TRUE((*pool)->get());
}

}  // namespace
}  // namespace vk::store
