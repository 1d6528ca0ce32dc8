// The key store's scenarios on the desktop keyring, inside the test's own
// session bus and keyring daemon (tests/support/keyring_session).
#include <memory>

#include "key_store_scenarios.hpp"
#include "platform/posix/keyring_credential_store.hpp"
#include "platform/scoped_credential_store.hpp"
#include "support/keyring.hpp"

namespace vk::app {

std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string& scope) {
  if (!testing::in_keyring_session()) {
    ADD_FAILURE() << testing::kNotInKeyringSession;
    std::abort();
  }
  return std::make_shared<platform::ScopedCredentialStore>(platform::make_system_credential_store(),
                                                           scope);
}

}  // namespace vk::app
