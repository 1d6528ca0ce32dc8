#include "store/local_store.hpp"

#include "store/connection.hpp"

namespace vk::store {

LocalStore::~LocalStore() {
  // A read-only connection can neither copy the journal back nor let the last
  // close do it while it is open, so the pool goes first.
  pool.reset();
  auto hold = connection.lock();
  if (!hold->is_open()) return;
  // Closing the last connection would fold the journal in as well, but says
  // nothing when it cannot; a failed checkpoint leaves the file and its
  // journal whole together, which the next opening reads.
  (void)checkpoint_journal(*hold);
  hold->close();
}

StoreHold lock_repository_store(LocalStore& store) {
  auto hold = store.connection.lock();
  if (hold->suspect() && store.key.size() == kDatabaseKeySize) {
    // A connection that failed mid-way may refuse every page from then on;
    // nothing of it is worth keeping, since every transaction ended with it.
    auto fresh =
        open_store_connection(store.database_path, DatabaseKey(store.key.data(), kDatabaseKeySize));
    if (fresh) *hold = std::move(*fresh);
  }
  return hold;
}

}  // namespace vk::store
