/*
 * Keeps secrets in a map keyed by service and account, with faults that can be switched on while
 * it is in use. Reads, writes and removals each open a Call first, which counts them as in
 * progress and waits out any stall, and then take the mutex that guards both the entries and the
 * faults.
 */
#include "platform/in_memory_credential_store.hpp"

#include <thread>

namespace vk::platform {

class InMemoryCredentialStore::Call {
 public:
  explicit Call(InMemoryCredentialStore& store) VK_EXCLUDES(store.mutex_) : store_(store) {
    ++store_.in_progress_;
    std::chrono::milliseconds stall{0};
    {
      // The stall is copied out so that the sleep holds no lock and other calls can go on.
      MutexLock lock(store_.mutex_);
      stall = store_.faults_.stall;
    }
    if (stall > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(stall);
  }
  ~Call() { --store_.in_progress_; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

 private:
  InMemoryCredentialStore& store_;
};

Expected<std::optional<SecretBytes>, CredentialFailure> InMemoryCredentialStore::read(
    std::string_view service, std::string_view account) {
  ++reads_;
  // Comes before the lock because Call's constructor takes the same mutex, and is destroyed after
  // it.
  const Call call(*this);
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
  const Call call(*this);
  // The limit is const, so it needs no lock; a value of exactly that size is accepted.
  if (value.size() > size_limit_) return unexpected(CredentialFailure{});
  MutexLock lock(mutex_);
  if (faults_.cannot_write) return unexpected(CredentialFailure{});
  entries_.insert_or_assign(Key(service, account), SecretBytes(value));
  return {};
}

Expected<CredentialDeleted, CredentialFailure> InMemoryCredentialStore::remove(
    std::string_view service, std::string_view account) {
  const Call call(*this);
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
