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
  // How long `get` waits for a connection.
  std::chrono::milliseconds connection_timeout{30'000};
  // How long building waits for the pool to fill: the same connection wait.
  std::chrono::milliseconds build_timeout{30'000};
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

// Thread-safe. The pool opens connections on threads of its own: one opener
// per connection while it is built, then one housekeeping thread.
//
// No wait here is unbounded. Building returns when the pool is full or its
// wait has passed, whether or not every opener has finished. Dropping the pool
// stops its threads and waits for them at most one connection wait; a thread
// still inside SQLite then (a file system that does not answer) is left to
// finish on its own: it shares nothing with the dropped pool but the state it
// co-owns, and closes whatever it opens after the stop. Borrowed connections
// must be returned before the pool is dropped.
class ConnectionPool {
 public:
  // Opens connections on `path` with `flags`, each brought up by `initializer`,
  // and waits until the pool is full or the build timeout has passed (then
  // fails with a "timed out" text naming the last connection failure).
  [[nodiscard]] static Expected<std::unique_ptr<ConnectionPool>, std::string> build(
      const std::filesystem::path& path, int flags, PoolSettings settings,
      ConnectionInitializer initializer);
  // The same on `name` as Connection::open takes it: a file's UTF-8 name or a
  // "file:" URL (the flags must then include SQLITE_OPEN_URI).
  [[nodiscard]] static Expected<std::unique_ptr<ConnectionPool>, std::string> build_on(
      std::string name, int flags, PoolSettings settings, ConnectionInitializer initializer);

  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Takes a connection, waiting up to the connection timeout.
  [[nodiscard]] Expected<PooledConnection, std::string> get();

  [[nodiscard]] std::size_t max_size() const noexcept;
  // Connections open now, borrowed or idle.
  [[nodiscard]] std::size_t open_count();
  [[nodiscard]] std::size_t idle_count();

 private:
  using Slot = PooledConnection::Slot;
  friend class PooledConnection;
  // What the pool shares with its threads, which may outlive it.
  struct Shared;

  explicit ConnectionPool(std::shared_ptr<Shared> shared);
  void start_thread(void (*work)(Shared&));
  void give_back(std::unique_ptr<Slot> slot);
  // Stops the threads and waits for them until `deadline`; those not done by
  // then are detached.
  void stop(std::chrono::steady_clock::time_point deadline);

  const std::shared_ptr<Shared> shared_;
  std::vector<std::thread> threads_;
};

// The repository's pool: read-only keyed connections on the database path,
// each brought up with the shared key text, which is wiped when the pool, its
// threads and the builder have all released it. With StoreAccess::Snapshot
// they open the file as the snapshot store connection does.
[[nodiscard]] StoreResult<std::unique_ptr<ConnectionPool>> build_keyed_pool(
    const std::filesystem::path& database_path, DatabaseKey key, std::size_t pool_size,
    PoolSettings settings = {}, StoreAccess access = StoreAccess::ReadWrite);

}  // namespace vk::store
