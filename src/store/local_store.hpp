#pragma once
// The opened store: the one read-write connection behind the store lock, and
// the pool of read-only keyed connections kept open beside it.
#include <filesystem>
#include <memory>

#include "common/fifo_mutex.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace vk::store {

// Dropping it closes the pool (joining its housekeeping thread) and then the
// store connection, synchronously.
struct LocalStore {
  LocalStore(std::filesystem::path path, Connection store_connection,
             std::unique_ptr<ConnectionPool> connection_pool)
      : database_path(std::move(path)),
        connection(lock_ranks::kStore, std::move(store_connection)),
        pool(std::move(connection_pool)) {}

  const std::filesystem::path database_path;
  // The store lock: every query and transaction of the repository runs on this
  // connection while holding it; waiters are served in arrival order.
  FifoLocked<Connection> connection;
  std::unique_ptr<ConnectionPool> pool;
};

using StoreHold = FifoLocked<Connection>::Hold;

// Waits in line for the store lock. Always taken after the state's lock and
// the recovery permit, never before them.
[[nodiscard]] inline StoreHold lock_repository_store(LocalStore& store) {
  return store.connection.lock();
}

}  // namespace vk::store
