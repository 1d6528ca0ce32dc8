#pragma once
// The credential store kept in the user's desktop keyring: the freedesktop
// Secret Service on the session bus, through libsecret. Every entry is an item
// of our own schema with the service and the account as its two attributes;
// its secret is the value's raw bytes. Nothing is ever written to a file by
// this process: the keyring daemon owns storage.
#include <chrono>
#include <cstddef>
#include <memory>

#include "platform/credential_store.hpp"
#include "platform/system_credential_store.hpp"

namespace vk::platform {

struct KeyringOptions {
  std::size_t size_limit = kDefaultCredentialSizeLimit;
  // How long one operation may take, an unlock prompt of the keyring
  // included. When it runs out the operation is cancelled and answers a
  // failure, so a keyring or bus that never answers cannot hold the caller.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

// Outcomes: a value; none when no item matches; a failure for everything
// else: no session bus, no Secret Service, a keyring that stays locked (its
// unlock prompt dismissed or timed out), any D-Bus error, an invalid service
// or account (not UTF-8, or holding a NUL), a value over the size limit, or an
// operation that ran out of time. A failure is never reported as a missing
// entry. Writes go to the default collection and replace an item with the
// same attributes there; reads take the most recently modified matching item
// of any collection; removal deletes every matching item.
//
// Thread-safe: each operation runs on the calling thread with its own private
// main context and its own connection to the service, and shares nothing with
// other operations.
class KeyringCredentialStore final : public CredentialStore {
 public:
  explicit KeyringCredentialStore(KeyringOptions options = {}) : options_(options) {}

  [[nodiscard]] Expected<std::optional<SecretBytes>, CredentialFailure> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] Expected<void, CredentialFailure> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> value) override;
  [[nodiscard]] Expected<CredentialDeleted, CredentialFailure> remove(
      std::string_view service, std::string_view account) override;

 private:
  const KeyringOptions options_;
};

}  // namespace vk::platform
