#pragma once
// The credential store kept in the user's desktop keyring: the freedesktop
// Secret Service on the session bus, through libsecret. Every entry is an item
// of our own schema with the service and the account as its two attributes;
// its secret is the value's raw bytes. Nothing is ever written to a file by
// this process: the keyring daemon owns storage.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "platform/credential_store.hpp"
#include "platform/system_credential_store.hpp"

namespace vk::platform {

// Once an operation has been cancelled, libsecret still has to hear back from
// the bus (a prompt is dismissed, a pending call is dropped). If even that
// does not arrive within this time the operation is abandoned.
inline constexpr std::chrono::milliseconds kKeyringCancelGrace{5000};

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
// entry.
//
// Time: libsecret sends each of an operation's D-Bus messages with the bus's
// default reply timeout, 25 s, and waits for an unlock prompt's answer with
// none; the operation as a whole is cancelled at `timeout` and abandoned
// `kKeyringCancelGrace` later (time_limit() is their sum). A message the
// keyring has not answered by then is still in its queue: a keyring that was
// only slow (stopped, busy) may carry out a write or a removal after it was
// reported failed. Writes go to the default collection and replace an item with the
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
  [[nodiscard]] std::optional<std::chrono::milliseconds> time_limit() const noexcept override {
    return options_.timeout + kKeyringCancelGrace;
  }

 private:
  const KeyringOptions options_;
};

}  // namespace vk::platform
