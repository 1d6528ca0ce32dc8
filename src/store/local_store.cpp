#include "store/local_store.hpp"

#include "store/connection.hpp"

namespace vk::store {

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
