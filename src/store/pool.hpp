#pragma once
// A small pool of database connections of our own: a fixed number of
// connections kept open, tested when taken, retired after a maximum lifetime or
// idle time and re-created by one housekeeping thread.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.hpp"
#include "store/connection.hpp"

namespace vk::store {

struct PoolSettings {
  std::size_t max_size = 8;  // 0 is raised to 1
  std::chrono::milliseconds connection_timeout{30'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  std::chrono::milliseconds idle_timeout{600'000};
  bool test_on_check_out = true;
  std::chrono::milliseconds housekeeping_interval{30'000};
};

// Brings a freshly opened connection up; a failure's text becomes the pool's
// last error.
using ConnectionInitializer = std::function<StoreResult<void>(Connection&)>;

class ConnectionPool;

// A connection borrowed from the pool; returned to it on destruction.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) noexcept = delete;
  PooledConnection(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() noexcept { return slot_->connection; }
  Connection* operator->() noexcept { return &slot_->connection; }

 private:
  friend class ConnectionPool;
  struct Slot {
    Connection connection;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point idle_since;
  };
  PooledConnection(ConnectionPool* pool, std::unique_ptr<Slot> slot) noexcept
      : pool_(pool), slot_(std::move(slot)) {}
  ConnectionPool* pool_;
  std::unique_ptr<Slot> slot_;
};

// Thread-safe. Dropping the pool stops and joins its housekeeping thread and
// closes every idle connection; borrowed connections must be returned first.
class ConnectionPool {
 public:
  // Opens connections on `path` with `flags`, each brought up by `initializer`,
  // and waits until the pool is full or the connection timeout has passed
  // (then fails with a "timed out" text naming the last connection failure).
  [[nodiscard]] static Expected<std::unique_ptr<ConnectionPool>, std::string> build(
      std::filesystem::path path, int flags, PoolSettings settings,
      ConnectionInitializer initializer);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes a connection, waiting up to the connection timeout.
  [[nodiscard]] Expected<PooledConnection, std::string> get();

  [[nodiscard]] std::size_t max_size() const noexcept { return settings_.max_size; }
  // Connections open now, borrowed or idle.
  [[nodiscard]] std::size_t open_count();
  [[nodiscard]] std::size_t idle_count();

 private:
  using Slot = PooledConnection::Slot;
  friend class PooledConnection;

  ConnectionPool(std::filesystem::path path, int flags, PoolSettings settings,
                 ConnectionInitializer initializer);
  void give_back(std::unique_ptr<Slot> slot);
  void housekeeping_loop();
  // Opens one connection outside the lock.
  [[nodiscard]] Expected<std::unique_ptr<Slot>, std::string> open_one();
  // Counts in a connection opened by one of the first openers, or its failure.
  void add_opened(Expected<std::unique_ptr<Slot>, std::string> slot) VK_EXCLUDES(mutex_);
  void retire_expired() VK_REQUIRES(mutex_);

  const std::filesystem::path path_;
  const int flags_;
  const PoolSettings settings_;
  const ConnectionInitializer initializer_;

  Mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Slot>> idle_ VK_GUARDED_BY(mutex_);
  std::size_t open_ VK_GUARDED_BY(mutex_) = 0;
  std::size_t opening_ VK_GUARDED_BY(mutex_) = 0;
  std::string last_error_ VK_GUARDED_BY(mutex_);
  bool stopping_ VK_GUARDED_BY(mutex_) = false;
  std::thread housekeeper_;
};

// The repository's pool: read-only keyed connections on the database path,
// each brought up with the shared key text, which is wiped when the pool and
// the builder have both released it.
[[nodiscard]] StoreResult<std::unique_ptr<ConnectionPool>> build_keyed_pool(
    const std::filesystem::path& database_path, DatabaseKey key, std::size_t pool_size,
    PoolSettings settings = {});

}  // namespace vk::store
