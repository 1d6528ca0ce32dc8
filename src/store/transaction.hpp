#pragma once
// A transaction on the store connection that rolls back unless committed, so
// every early return of a failing step leaves nothing behind.
#include <type_traits>
#include <utility>

#include "store/local_store.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Its three statements go through prepare, so the connection keeps them
// compiled between transactions.
class Transaction {
 public:
  // Begins with "BEGIN DEFERRED"; the connection must outlive the transaction.
  [[nodiscard]] static StoreResult<Transaction> begin_deferred(Connection& connection) {
    if (auto began = connection.execute("BEGIN DEFERRED"); !began) {
      return unexpected(store_error_from_sqlite(began.error()));
    }
    return Transaction(connection);
  }

  Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
    other.connection_ = nullptr;
  }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  // A failing rollback leaves nothing more to do: SQLite has then already
  // ended the transaction.
  ~Transaction() {
    if (connection_ != nullptr) (void)connection_->execute("ROLLBACK");
  }

  [[nodiscard]] StoreResult<void> commit() {
    if (auto done = connection_->execute("COMMIT"); !done) {
      return unexpected(store_error_from_sqlite(done.error()));
    }
    connection_ = nullptr;
    return {};
  }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// One store operation that writes: takes the store lock, begins a deferred
// transaction, runs `body(connection)` (which returns a StoreResult) and
// commits when it succeeds; a failing body, begin or commit rolls back before
// the lock is released. Blocks while it waits in line for the store lock.
template <class Body>
[[nodiscard]] auto run_store_transaction(LocalStore& store, Body&& body)
    -> std::invoke_result_t<Body&&, Connection&> {
  auto hold = lock_repository_store(store);
  auto transaction = Transaction::begin_deferred(*hold);
  if (!transaction) return unexpected(std::move(transaction.error()));
  auto result = std::forward<Body>(body)(*hold);
  if (!result) return result;
  if (auto committed = transaction->commit(); !committed)
    return unexpected(std::move(committed.error()));
  return result;
}

}  // namespace vk::store
