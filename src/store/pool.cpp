/*
 * Keeps a set number of initialized database connections open and lends each to one borrower at a
 * time. Opener threads and a housekeeping thread put slots into the idle list; get takes one out,
 * and the destructor of PooledConnection puts it back through give_back. Pool and threads own the
 * Shared state jointly, so a thread left behind at shutdown still has valid memory. In the counts,
 * open covers idle and lent slots and opening covers attempts under way; housekeeping compares
 * their sum with max_size. Connections are opened and tested without the mutex held.
 */
#include "store/pool.hpp"

#include <algorithm>

#include "platform/path_text.hpp"

namespace vk::store {

using Clock = std::chrono::steady_clock;

struct ConnectionPool::Shared {
  Shared(std::string pool_name, int pool_flags, PoolSettings pool_settings,
         ConnectionInitializer pool_initializer)
      : name(std::move(pool_name)),
        flags(pool_flags),
        settings([&] {
          // A size of 0 becomes 1. With 0, the build would start no openers and count as full at
          // once, and get would then find nothing until its deadline.
          pool_settings.max_size = std::max<std::size_t>(pool_settings.max_size, 1);
          return pool_settings;
        }()),
        initializer(std::move(pool_initializer)) {}

  // Opens one connection outside the lock.
  Expected<std::unique_ptr<Slot>, std::string> open_one() const;
  // Counts in a connection opened by one of the first openers, or its
  // failure; after a stop, closes it instead.
  void add_opened(Expected<std::unique_ptr<Slot>, std::string> slot) VK_EXCLUDES(mutex);
  void housekeeping_loop() VK_EXCLUDES(mutex);
  void retire_expired() VK_REQUIRES(mutex);
  void thread_finished() VK_EXCLUDES(mutex);

  // What Connection::open takes: a file's name or a "file:" URL.
  const std::string name;
  const int flags;
  const PoolSettings settings;
  // Called from several threads at once while the pool is built, each with its own connection, so
  // whatever it captures must stand concurrent use.
  const ConnectionInitializer initializer;

  Mutex mutex;
  // The build, get and housekeeping all wait on this with different conditions, so it is signalled
  // with notify_all; waking one thread could pick one whose condition is still false.
  std::condition_variable changed;
  std::condition_variable threads_changed;
  std::vector<std::unique_ptr<Slot>> idle VK_GUARDED_BY(mutex);
  std::size_t open VK_GUARDED_BY(mutex) = 0;
  std::size_t opening VK_GUARDED_BY(mutex) = 0;
  std::string last_error VK_GUARDED_BY(mutex);
  bool stopping VK_GUARDED_BY(mutex) = false;
  // The pool's threads that have not finished their work yet.
  std::size_t threads_running VK_GUARDED_BY(mutex) = 0;
};

PooledConnection::~PooledConnection() {
  // The slot goes back through a plain pointer, so the pool must outlive the connections it lent.
  // A PooledConnection without a slot returns nothing.
  if (pool_ != nullptr && slot_) pool_->give_back(std::move(slot_));
}

ConnectionPool::ConnectionPool(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Expected<std::unique_ptr<ConnectionPool>, std::string> ConnectionPool::build(
    const std::filesystem::path& path, int flags, PoolSettings settings,
    ConnectionInitializer initializer) {
  auto name = platform::utf8_path(path);
  if (!name) return unexpected(std::string("unable to open database file"));
  return build_on(std::move(*name), flags, settings, std::move(initializer));
}

Expected<std::unique_ptr<ConnectionPool>, std::string> ConnectionPool::build_on(
    std::string name, int flags, PoolSettings settings, ConnectionInitializer initializer) {
  std::unique_ptr<ConnectionPool> pool(new ConnectionPool(
      std::make_shared<Shared>(std::move(name), flags, settings, std::move(initializer))));
  Shared& shared = *pool->shared_;
  // The first connections are opened side by side, one thread each, so that
  // building takes about one bring-up rather than one per connection;
  // housekeeping replaces those that fail and keeps the pool full afterwards.
  const std::size_t first = shared.settings.max_size;
  {
    MutexLock lock(shared.mutex);
    // Claimed before any thread starts. With max_size 4, housekeeping sees 0 + 4 and waits; when
    // one opener fails, the sum drops to 3 and housekeeping opens the replacement.
    shared.opening = first;
  }
  const auto deadline = Clock::now() + shared.settings.build_timeout;
  for (std::size_t i = 0; i < first; ++i) {
    pool->start_thread([](Shared& state) { state.add_opened(state.open_one()); });
  }
  pool->start_thread([](Shared& state) { state.housekeeping_loop(); });
  std::string failure;
  {
    MutexLock lock(shared.mutex);
    const bool full = lock.wait_until(shared.changed, deadline, [&]() VK_REQUIRES(shared.mutex) {
      return shared.open >= shared.settings.max_size;
    });
    if (!full) {
      failure = "timed out waiting for connection";
      if (!shared.last_error.empty()) failure += ": " + shared.last_error;
    }
  }
  if (!failure.empty()) {
    // The wait is over: an opener still at work is not waited for.
    pool->stop(deadline);
    return unexpected(std::move(failure));
  }
  return pool;
}

void ConnectionPool::start_thread(void (*work)(Shared&)) {
  {
    MutexLock lock(shared_->mutex);
    ++shared_->threads_running;
  }
  threads_.emplace_back([shared = shared_, work] {
    work(*shared);
    shared->thread_finished();
  });
}

void ConnectionPool::Shared::thread_finished() {
  {
    MutexLock lock(mutex);
    --threads_running;
  }
  threads_changed.notify_all();
}

void ConnectionPool::Shared::add_opened(Expected<std::unique_ptr<Slot>, std::string> slot) {
  // Declared outside the locked block so that a connection no longer wanted is closed after the
  // mutex is released.
  std::unique_ptr<Slot> unwanted;
  {
    MutexLock lock(mutex);
    --opening;
    if (!slot) {
      last_error = std::move(slot.error());
    } else if (stopping) {
      unwanted = std::move(*slot);
    } else {
      ++open;
      idle.push_back(std::move(*slot));
    }
  }
  changed.notify_all();
}

ConnectionPool::~ConnectionPool() {
  stop(Clock::now() + shared_->settings.connection_timeout);
  std::vector<std::unique_ptr<Slot>> idle;
  {
    MutexLock lock(shared_->mutex);
    idle.swap(shared_->idle);
    shared_->open -= idle.size();
  }
}

void ConnectionPool::stop(Clock::time_point deadline) {
  bool all_done = false;
  {
    MutexLock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->changed.notify_all();
    // Stopped before: its threads are joined or left behind already.
    if (threads_.empty()) return;
    // Once threads_running is 0, the threads have finished their work and the joins below are
    // short. If the deadline passes first, the threads are detached, finished or not; an opener
    // that succeeds later finds stopping set and closes its connection itself.
    all_done = lock.wait_until(
        shared_->threads_changed, deadline,
        [this]() VK_REQUIRES(shared_->mutex) { return shared_->threads_running == 0; });
  }
  for (std::thread& thread : threads_) {
    if (!thread.joinable()) continue;
    if (all_done) {
      thread.join();
    } else {
      thread.detach();
    }
  }
  // The empty list marks the pool as stopped, so the destructor's call after a failed build
  // returns early.
  threads_.clear();
}

Expected<std::unique_ptr<PooledConnection::Slot>, std::string> ConnectionPool::Shared::open_one()
    const {
  auto connection = Connection::open(name, flags);
  if (!connection) return unexpected(connection.error().text);
  if (auto up = initializer(*connection); !up) return unexpected(up.error().message());
  auto slot = std::make_unique<Slot>();
  slot->connection = std::move(*connection);
  slot->created = slot->idle_since = Clock::now();
  return slot;
}

void ConnectionPool::Shared::retire_expired() {
  const auto now = Clock::now();
  const auto before = idle.size();
  // Looks at idle slots only: a lent connection past max_lifetime stays in use and is judged after
  // its return. Since give_back resets idle_since, idle_timeout runs from the last return, while
  // max_lifetime runs from the opening.
  std::erase_if(idle, [&](const std::unique_ptr<Slot>& slot) {
    return now - slot->created >= settings.max_lifetime ||
           now - slot->idle_since >= settings.idle_timeout;
  });
  // Lowering open makes room that the housekeeping loop sees in the same pass, so it starts
  // opening a replacement at once.
  open -= before - idle.size();
}

void ConnectionPool::Shared::housekeeping_loop() {
  using namespace std::chrono_literals;
  auto backoff = 10ms;
  auto next_sweep = Clock::now() + settings.housekeeping_interval;
  while (true) {
    {
      MutexLock lock(mutex);
      if (stopping) return;
      if (Clock::now() >= next_sweep) {
        retire_expired();
        next_sweep = Clock::now() + settings.housekeeping_interval;
      }
      if (open + opening >= settings.max_size) {
        lock.wait_until(changed, next_sweep, [&]() VK_REQUIRES(mutex) {
          return stopping || open + opening < settings.max_size;
        });
        continue;
      }
      ++opening;
    }
    auto slot = open_one();
    std::unique_ptr<Slot> unwanted;
    MutexLock lock(mutex);
    --opening;
    if (slot && stopping) {
      unwanted = std::move(*slot);
      return;
    }
    if (slot) {
      backoff = 10ms;
      ++open;
      idle.push_back(std::move(*slot));
      changed.notify_all();
      continue;
    }
    last_error = slot.error();
    // Retry failed connections with a growing pause, bounded so a transient
    // failure still fills the pool well inside the connection wait.
    lock.wait_for(changed, backoff, [&]() VK_REQUIRES(mutex) { return stopping; });
    // The pause goes 10, 20, 40 ms and so on up to 640, then stays at 1000; a successful open sets
    // it back to 10. Only a stop cuts it short.
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

Expected<PooledConnection, std::string> ConnectionPool::get() {
  Shared& shared = *shared_;
  // Fixed once for the whole call, so connections that fail their test do not extend the wait.
  const auto deadline = Clock::now() + shared.settings.connection_timeout;
  while (true) {
    std::unique_ptr<Slot> slot;
    {
      MutexLock lock(shared.mutex);
      const bool ready = lock.wait_until(shared.changed, deadline, [&]() VK_REQUIRES(shared.mutex) {
        return shared.stopping || !shared.idle.empty();
      });
      if (!ready || shared.stopping) {
        std::string failure = "timed out waiting for connection";
        if (!shared.last_error.empty()) failure += ": " + shared.last_error;
        return unexpected(std::move(failure));
      }
      // The slot returned last is taken first, so under light load the others stay idle long
      // enough to reach idle_timeout.
      slot = std::move(shared.idle.back());
      shared.idle.pop_back();
    }
    if (!shared.settings.test_on_check_out || slot->connection.execute_batch("SELECT 1")) {
      return PooledConnection(this, std::move(slot));
    }
    // A connection that fails its test is dropped; housekeeping opens another.
    MutexLock lock(shared.mutex);
    --shared.open;
    shared.changed.notify_all();
  }
}

void ConnectionPool::give_back(std::unique_ptr<Slot> slot) {
  slot->idle_since = Clock::now();
  {
    MutexLock lock(shared_->mutex);
    shared_->idle.push_back(std::move(slot));
  }
  shared_->changed.notify_all();
}

std::size_t ConnectionPool::max_size() const noexcept { return shared_->settings.max_size; }

std::size_t ConnectionPool::open_count() {
  MutexLock lock(shared_->mutex);
  return shared_->open;
}

std::size_t ConnectionPool::idle_count() {
  MutexLock lock(shared_->mutex);
  return shared_->idle.size();
}

StoreResult<std::unique_ptr<ConnectionPool>> build_keyed_pool(
    const std::filesystem::path& database_path, DatabaseKey key, std::size_t pool_size,
    PoolSettings settings, StoreAccess access) {
  auto name = store_connection_name(database_path, access);
  if (!name) return unexpected(name.error());
  // Shared so that copies of the initializer refer to one buffer of key text. It has to last as
  // long as the pool can open connections, since housekeeping needs it for replacements long after
  // the build.
  auto key_text = std::make_shared<const SecretBytes>(secret_hex_from_key(key));
  settings.max_size = pool_size;
  auto pool = ConnectionPool::build_on(
      std::move(*name), Connection::kReadOnlyFlags, settings, [key_text](Connection& connection) {
        return bringup_with_secret_hex(connection, *key_text, true);
      });
  // Drops this function's own hold, which leaves the key text's lifetime to the initializer.
  key_text.reset();
  if (!pool) return unexpected(store_error_from_pool(pool.error()));
  return std::move(*pool);
}

}  // namespace vk::store
