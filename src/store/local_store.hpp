#pragma once
// The opened store: the one read-write connection behind the store lock, and
// the pool of read-only keyed connections kept open beside it.
#include <array>
#include <filesystem>
#include <memory>
#include <optional>

#include "common/secret_bytes.hpp"
#include "platform/fifo_mutex.hpp"
#include "platform/file_identity.hpp"
#include "store/connection.hpp"
#include "store/pool.hpp"
#include "store/sqlite.hpp"

namespace vk::store {

// Dropping it closes the pool (joining its housekeeping thread), then folds
// the write-ahead journal into the main file on the store connection
// (checkpoint_journal) and closes that connection last, synchronously, and
// wipes the key: a store closed without a failure is one complete file, and
// its "-wal" companion is gone or empty. A fold that fails (a reader of
// another program in the way, a full disk) is reported on standard error as
// one line naming the file; the file then needs its "-wal" beside it. A
// read-only view has nothing to fold. Blocks for that file I/O; takes the
// store lock, so it must not be dropped by a holder of it.
struct LocalStore {
  // `database_key`: the 32-byte key the store connection was opened with,
  // kept to open it afresh after a failure has left it unusable (without
  // one, a broken connection stays as it is); `store_access`: how it was
  // opened. ReadOnly and Snapshot make the store a read-only view (of a file
  // on a read-only file system, which another program may still change
  // through a writable mount of the same file system): lock_repository_store
  // then looks at the files at every hold.
  LocalStore(std::filesystem::path path, Connection store_connection,
             std::unique_ptr<ConnectionPool> connection_pool, SecretBytes database_key = {},
             StoreAccess store_access = StoreAccess::ReadWrite)
      : database_path(std::move(path)),
        connection(lock_ranks::kStore, std::move(store_connection)),
        pool(std::move(connection_pool)),
        key(std::move(database_key)),
        access(store_access) {}
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  const std::filesystem::path database_path;
  // The store lock: every query and transaction of the repository runs on this
  // connection while holding it; waiters are served in arrival order.
  platform::FifoLocked<Connection> connection;
  std::unique_ptr<ConnectionPool> pool;
  const SecretBytes key;
  const StoreAccess access;

  // The main file, its "-wal" and its "-shm" as one look saw them.
  using Files = std::array<platform::EntryStatus, 3>;
  // For a read-only view: the files as they were just before the store
  // connection was last opened by lock_repository_store; none before its
  // first hold. Only lock_repository_store reads and writes it, holding the
  // store lock.
  std::optional<Files> files_seen;
};

using StoreHold = platform::FifoLocked<Connection>::Hold;

// Waits in line for the store lock. Always taken after the state's lock and
// the recovery permit, never before them. The store connection is first
// replaced by a fresh one when an earlier failure may have broken it
// (Connection::suspect), and for a read-only view also at the first hold and
// whenever the main file, its "-wal" or its "-shm" was replaced, written,
// made or removed since the connection was opened (their identities, sizes
// and times, LocalStore::Files): a Snapshot connection would not see that,
// and one that reads the journal would go on reading files another program
// has removed. A view opens afresh as view_access says then, any other store
// as it was opened. When the opening fails, the old connection stays (its
// statements fail, or answer from what it saw) and the next holder tries
// again. Blocks for the look and the reopening, which do file I/O.
[[nodiscard]] StoreHold lock_repository_store(LocalStore& store);

}  // namespace vk::store
