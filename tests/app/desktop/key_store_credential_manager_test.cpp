// The key store's scenarios on Windows's Credential Manager (under Wine, the
// build's own Wine prefix), each test under a scope of its own.
#include <memory>

#include "key_store_scenarios.hpp"
#include "platform/scoped_credential_store.hpp"
#include "platform/system_credential_store.hpp"

namespace vk::app {

std::shared_ptr<platform::CredentialStore> make_scenario_store(const std::string& scope) {
  return std::make_shared<platform::ScopedCredentialStore>(platform::make_system_credential_store(),
                                                           scope);
}

}  // namespace vk::app
