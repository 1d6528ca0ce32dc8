#include "platform/in_memory_credential_store.hpp"

namespace vk::platform {

Expected<std::optional<SecretBytes>, CredentialFailure> InMemoryCredentialStore::read(
    std::string_view service, std::string_view account) {
  ++reads_;
  MutexLock lock(mutex_);
  if (faults_.cannot_read) return unexpected(CredentialFailure{});
  auto found = entries_.find(Key(service, account));
  if (found == entries_.end()) return std::optional<SecretBytes>();
  SecretBytes copy(found->second.span());
  if (faults_.wrong_length) copy.resize(copy.size() + 1);
  return std::optional<SecretBytes>(std::move(copy));
}

Expected<void, CredentialFailure> InMemoryCredentialStore::write(
    std::string_view service, std::string_view account, std::span<const std::uint8_t> value) {
  ++writes_;
  if (value.size() > size_limit_) return unexpected(CredentialFailure{});
  MutexLock lock(mutex_);
  if (faults_.cannot_write) return unexpected(CredentialFailure{});
  entries_.insert_or_assign(Key(service, account), SecretBytes(value));
  return {};
}

Expected<CredentialDeleted, CredentialFailure> InMemoryCredentialStore::remove(
    std::string_view service, std::string_view account) {
  MutexLock lock(mutex_);
  if (faults_.cannot_write) return unexpected(CredentialFailure{});
  return entries_.erase(Key(service, account)) == 0 ? CredentialDeleted::Missing
                                                    : CredentialDeleted::Deleted;
}

void InMemoryCredentialStore::set_faults(Faults faults) {
  MutexLock lock(mutex_);
  faults_ = faults;
}

}  // namespace vk::platform
