#include "store/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "store_fixture.hpp"
#include "support/eventually.hpp"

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
  settings.build_timeout = std::chrono::milliseconds(300);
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
  EXPECT_TRUE(vk::testing::eventually([&] { return opened >= 6; }));
  auto connection = (*pool)->get();
  EXPECT_TRUE(connection);
}

TEST(ConnectionPool, GetWaitsForAReturnedConnection) {
  TempDir dir;
  PoolSettings settings;
  settings.max_size = 1;
  // Only the wait of `get` is shortened: building keeps its own, so a slow
  // machine cannot fail the build.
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

// An initializer that stalls its first call until released, or for a minute,
// which only a pool that waits for it would ever see. Shared with the pool's
// threads, which may outlive the test's view of it.
// The threads of this process now.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

class StallingInitializer : public std::enable_shared_from_this<StallingInitializer> {
 public:
  ConnectionInitializer function() {
    return [self = shared_from_this()](Connection&) -> StoreResult<void> {
      if (++self->calls_ != 1) return {};
      std::unique_lock<std::mutex> lock(self->mutex_);
      self->changed_.wait_for(lock, std::chrono::seconds(60), [&] { return self->released_; });
      self->finished_ = true;
      return {};
    };
  }
  // The stalled call has come back.
  [[nodiscard]] bool finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::atomic<int> calls_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
  bool released_ = false;
};

// Building waits for the pool to fill or for its wait to pass, never for an
// opener that does not come back.
TEST(ConnectionPool, BuildingEndsAtItsWaitWhileAnOpenerIsStuck) {
  TempDir dir;
  const std::size_t threads_before = thread_count();
  auto stalling = std::make_shared<StallingInitializer>();
  PoolSettings settings;
  settings.max_size = 2;
  settings.build_timeout = std::chrono::milliseconds(200);
  auto pool =
      ConnectionPool::build(dir / "db", Connection::kStoreFlags, settings, stalling->function());
  ASSERT_FALSE(pool);
  EXPECT_NE(pool.error().find("timed out"), std::string::npos);
  EXPECT_FALSE(stalling->finished()) << "building waited for the stuck opener";
  stalling->release();
  // The process must not end while the released opener still runs: its
  // thread's OpenSSL state would be freed twice, once by the library's exit
  // clean-up and once when the thread ends.
  EXPECT_TRUE(vk::testing::eventually([&] { return thread_count() <= threads_before; }));
}

}  // namespace
}  // namespace vk::store
