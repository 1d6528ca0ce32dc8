#include "store/pool.hpp"

#include <algorithm>

namespace vk::store {

PooledConnection::~PooledConnection() {
  if (pool_ != nullptr && slot_) pool_->give_back(std::move(slot_));
}

ConnectionPool::ConnectionPool(std::filesystem::path path, int flags, PoolSettings settings,
                               ConnectionInitializer initializer)
    : path_(std::move(path)),
      flags_(flags),
      settings_([&] {
        settings.max_size = std::max<std::size_t>(settings.max_size, 1);
        return settings;
      }()),
      initializer_(std::move(initializer)) {}

Expected<std::unique_ptr<ConnectionPool>, std::string> ConnectionPool::build(
    std::filesystem::path path, int flags, PoolSettings settings,
    ConnectionInitializer initializer) {
  std::unique_ptr<ConnectionPool> pool(
      new ConnectionPool(std::move(path), flags, settings, std::move(initializer)));
  // The first connections are opened side by side, one thread each, so that
  // building takes about one bring-up rather than one per connection;
  // housekeeping replaces those that fail and keeps the pool full afterwards.
  const std::size_t first = pool->settings_.max_size;
  {
    MutexLock lock(pool->mutex_);
    pool->opening_ = first;
  }
  std::vector<std::thread> openers;
  openers.reserve(first);
  for (std::size_t i = 0; i < first; ++i) {
    openers.emplace_back([raw = pool.get()] { raw->add_opened(raw->open_one()); });
  }
  pool->housekeeper_ = std::thread([raw = pool.get()] { raw->housekeeping_loop(); });
  const auto deadline = std::chrono::steady_clock::now() + pool->settings_.connection_timeout;
  std::string failure;
  {
    MutexLock lock(pool->mutex_);
    const bool full = lock.wait_until(pool->changed_, deadline, [&]() VK_REQUIRES(pool->mutex_) {
      return pool->open_ >= pool->settings_.max_size;
    });
    if (!full) {
      failure = "timed out waiting for connection";
      if (!pool->last_error_.empty()) failure += ": " + pool->last_error_;
    }
  }
  for (std::thread& opener : openers) opener.join();
  if (!failure.empty()) return unexpected(std::move(failure));
  return pool;
}

void ConnectionPool::add_opened(Expected<std::unique_ptr<Slot>, std::string> slot) {
  MutexLock lock(mutex_);
  --opening_;
  if (slot) {
    ++open_;
    idle_.push_back(std::move(*slot));
  } else {
    last_error_ = std::move(slot.error());
  }
  changed_.notify_all();
}

ConnectionPool::~ConnectionPool() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (housekeeper_.joinable()) housekeeper_.join();
  MutexLock lock(mutex_);
  idle_.clear();
}

Expected<std::unique_ptr<PooledConnection::Slot>, std::string> ConnectionPool::open_one() {
  auto connection = Connection::open(path_.string(), flags_);
  if (!connection) return unexpected(connection.error().text);
  if (auto up = initializer_(*connection); !up) return unexpected(up.error().message());
  auto slot = std::make_unique<Slot>();
  slot->connection = std::move(*connection);
  slot->created = slot->idle_since = std::chrono::steady_clock::now();
  return slot;
}

void ConnectionPool::retire_expired() {
  const auto now = std::chrono::steady_clock::now();
  const auto before = idle_.size();
  std::erase_if(idle_, [&](const std::unique_ptr<Slot>& slot) {
    return now - slot->created >= settings_.max_lifetime ||
           now - slot->idle_since >= settings_.idle_timeout;
  });
  open_ -= before - idle_.size();
}

void ConnectionPool::housekeeping_loop() {
  using namespace std::chrono_literals;
  auto backoff = 10ms;
  auto next_sweep = std::chrono::steady_clock::now() + settings_.housekeeping_interval;
  while (true) {
    bool need_connection = false;
    {
      MutexLock lock(mutex_);
      if (stopping_) return;
      if (std::chrono::steady_clock::now() >= next_sweep) {
        retire_expired();
        next_sweep = std::chrono::steady_clock::now() + settings_.housekeeping_interval;
      }
      need_connection = open_ + opening_ < settings_.max_size;
      if (need_connection) {
        ++opening_;
      } else {
        lock.wait_until(changed_, next_sweep, [&]() VK_REQUIRES(mutex_) {
          return stopping_ || open_ + opening_ < settings_.max_size;
        });
        continue;
      }
    }
    auto slot = open_one();
    MutexLock lock(mutex_);
    --opening_;
    if (slot) {
      backoff = 10ms;
      ++open_;
      idle_.push_back(std::move(*slot));
      changed_.notify_all();
      continue;
    }
    last_error_ = slot.error();
    // Retry failed connections with a growing pause, bounded so a transient
    // failure still fills the pool well inside the connection wait.
    lock.wait_for(changed_, backoff, [&]() VK_REQUIRES(mutex_) { return stopping_; });
    backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
  }
}

Expected<PooledConnection, std::string> ConnectionPool::get() {
  const auto deadline = std::chrono::steady_clock::now() + settings_.connection_timeout;
  while (true) {
    std::unique_ptr<Slot> slot;
    {
      MutexLock lock(mutex_);
      const bool ready = lock.wait_until(
          changed_, deadline, [&]() VK_REQUIRES(mutex_) { return stopping_ || !idle_.empty(); });
      if (!ready || stopping_) {
        std::string failure = "timed out waiting for connection";
        if (!last_error_.empty()) failure += ": " + last_error_;
        return unexpected(std::move(failure));
      }
      slot = std::move(idle_.back());
      idle_.pop_back();
    }
    if (!settings_.test_on_check_out || slot->connection.execute_batch("SELECT 1")) {
      return PooledConnection(this, std::move(slot));
    }
    // A connection that fails its test is dropped; housekeeping opens another.
    MutexLock lock(mutex_);
    --open_;
    changed_.notify_all();
  }
}

void ConnectionPool::give_back(std::unique_ptr<Slot> slot) {
  slot->idle_since = std::chrono::steady_clock::now();
  {
    MutexLock lock(mutex_);
    idle_.push_back(std::move(slot));
  }
  changed_.notify_all();
}

std::size_t ConnectionPool::open_count() {
  MutexLock lock(mutex_);
  return open_;
}

std::size_t ConnectionPool::idle_count() {
  MutexLock lock(mutex_);
  return idle_.size();
}

StoreResult<std::unique_ptr<ConnectionPool>> build_keyed_pool(
    const std::filesystem::path& database_path, DatabaseKey key, std::size_t pool_size,
    PoolSettings settings) {
  auto key_text = std::make_shared<const SecretBytes>(secret_hex_from_key(key));
  settings.max_size = pool_size;
  auto pool = ConnectionPool::build(database_path, Connection::kReadOnlyFlags, settings,
                                    [key_text](Connection& connection) {
                                      return bringup_with_secret_hex(connection, *key_text, true);
                                    });
  key_text.reset();
  if (!pool) return unexpected(store_error_from_pool(pool.error()));
  return std::move(*pool);
}

}  // namespace vk::store
