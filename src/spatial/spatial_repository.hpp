#pragma once
// The open repository that unlocking puts into the state's slot.
#include <memory>

#include "common/secret_bytes.hpp"
#include "store/local_store.hpp"

namespace vk::spatial {

// Move-only. Dropping it wipes the root key and releases the store handle;
// the last release closes the store connection and the pool.
struct SpatialRepository {
  std::shared_ptr<store::LocalStore> store;
  // The 32-byte root key the repository was opened with.
  SecretBytes root_key;
};

}  // namespace vk::spatial
