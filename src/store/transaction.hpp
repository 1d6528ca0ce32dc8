#pragma once
// A transaction on the store connection that rolls back unless committed, so
// every early return of a failing step leaves nothing behind.
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

class Transaction {
 public:
  // Begins with "BEGIN DEFERRED"; the connection must outlive the transaction.
  [[nodiscard]] static StoreResult<Transaction> begin_deferred(Connection& connection) {
    if (auto began = connection.execute_batch("BEGIN DEFERRED"); !began) {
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
    if (connection_ != nullptr) (void)connection_->execute_batch("ROLLBACK");
  }

  [[nodiscard]] StoreResult<void> commit() {
    if (auto done = connection_->execute_batch("COMMIT"); !done) {
      return unexpected(store_error_from_sqlite(done.error()));
    }
    connection_ = nullptr;
    return {};
  }

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
};

// Scoped to one transaction of the caller, who holds the store lock for its
// whole life. A failing rollback is ignored: SQLite has then already ended
// the transaction, and nothing more can be done.
class DeferredTransaction {
 public:
  explicit DeferredTransaction(Connection& connection) noexcept : connection_(connection) {}
  DeferredTransaction(const DeferredTransaction&) = delete;
  DeferredTransaction& operator=(const DeferredTransaction&) = delete;
  ~DeferredTransaction() {
    if (open_) (void)connection_.execute_batch("ROLLBACK");
  }

  // Failures are converted by store_error_from_sqlite.
  [[nodiscard]] StoreResult<void> begin() {
    if (auto began = connection_.execute_batch("BEGIN DEFERRED"); !began)
      return unexpected(store_error_from_sqlite(began.error()));
    open_ = true;
    return {};
  }
  // A failing commit leaves the transaction open, to be rolled back.
  [[nodiscard]] StoreResult<void> commit() {
    if (auto done = connection_.execute_batch("COMMIT"); !done)
      return unexpected(store_error_from_sqlite(done.error()));
    open_ = false;
    return {};
  }

 private:
  Connection& connection_;
  bool open_ = false;
};

}  // namespace vk::store
