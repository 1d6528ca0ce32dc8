#pragma once
// The credential store the program runs on: the desktop keyring on Linux
// (posix/keyring_credential_store.hpp), the Credential Manager on Windows
// (windows/credential_manager_store.hpp).
#include <memory>

#include "platform/credential_store.hpp"

namespace vk::platform {

// The platform's store with its default options. Opening it contacts
// nothing; a missing or broken store shows only as failures of the
// operations.
[[nodiscard]] std::shared_ptr<CredentialStore> make_system_credential_store();

}  // namespace vk::platform
