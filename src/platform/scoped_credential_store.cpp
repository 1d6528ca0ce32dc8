/*
 * Forwards each credential call to the inner store with the service name rewritten to carry the
 * scope, leaving account, value and result unchanged. Reads, writes and removals share one naming
 * function, so they reach the same entry.
 */
#include "platform/scoped_credential_store.hpp"

namespace vk::platform {

std::string ScopedCredentialStore::scoped_service(std::string_view service) const {
  std::string scoped;
  // Service "mail" with scope "a1" becomes "mail#a1": 4 + 1 + 2 = 7 bytes reserved.
  scoped.reserve(service.size() + 1 + scope_.size());
  scoped.append(service).append("#").append(scope_);
  return scoped;
}

Expected<std::optional<SecretBytes>, CredentialFailure> ScopedCredentialStore::read(
    std::string_view service, std::string_view account) {
  return inner_->read(scoped_service(service), account);
}

Expected<void, CredentialFailure> ScopedCredentialStore::write(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> value) {
  return inner_->write(scoped_service(service), account, value);
}

Expected<CredentialDeleted, CredentialFailure> ScopedCredentialStore::remove(
    std::string_view service, std::string_view account) {
  return inner_->remove(scoped_service(service), account);
}

}  // namespace vk::platform
