#pragma once
// A "BEGIN DEFERRED" transaction on the store connection that is rolled back
// unless it was committed.
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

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
