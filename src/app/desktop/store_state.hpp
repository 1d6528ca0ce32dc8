#pragma once
// The secure key store's application-wide state: the lock every key-store
// command holds around all of its credential and legacy-file work, and the
// credential store it works on (set at start-up, never replaced, so reading
// the pointer needs no lock; the store itself is thread-safe).
#include <memory>
#include <utility>

#include "common/mutex.hpp"
#include "platform/credential_store.hpp"

namespace vk::app {

struct StoreState {
  StoreState() = default;
  explicit StoreState(std::shared_ptr<platform::CredentialStore> credentials_in)
      : credentials(std::move(credentials_in)) {}

  Mutex lock;
  // Null only in applications built without a key store (tests of other
  // commands); every key-store command then fails as the store would.
  const std::shared_ptr<platform::CredentialStore> credentials;
};

}  // namespace vk::app
