#include "spatial/root_key_store.hpp"

namespace vk::spatial {

Expected<std::optional<SecretBytes>, RootKeyStoreFailure>
CredentialRootKeyStore::load_spatial_root_key() {
  auto stored = credentials_->read(kRootKeyService, kRootKeyAccount);
  if (!stored) return unexpected(RootKeyStoreFailure{});
  if (!stored->has_value()) return std::optional<SecretBytes>();
  // The value read is a SecretBytes, wiped when it goes out of scope on every
  // path; a wrong length is a failure, never a shortened or padded key.
  if ((*stored)->size() != kRootKeySize) return unexpected(RootKeyStoreFailure{});
  return std::move(*stored);
}

Expected<void, RootKeyStoreFailure> CredentialRootKeyStore::store_spatial_root_key(
    std::span<const std::uint8_t, kRootKeySize> root_key) {
  if (!credentials_->write(kRootKeyService, kRootKeyAccount, root_key))
    return unexpected(RootKeyStoreFailure{});
  return {};
}

}  // namespace vk::spatial
