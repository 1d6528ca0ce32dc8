#pragma once
// The credential store kept in the user's desktop keyring: the freedesktop
// Secret Service on the session bus, through libsecret. Every entry is an item
// of our own schema with the service and the account as its two attributes;
// its secret is the value's raw bytes. Nothing is ever written to a file by
// this process: the keyring daemon owns storage.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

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
  // For tests: called on the operation's thread just before a write or a
  // removal is sent to the keyring (after the connection is open), so a test
  // can stop the keyring on that very call.
  std::function<void()> before_change = {};
};

// Outcomes: a value; none when no item matches; a failure for everything
// else: no session bus, no Secret Service, a keyring that stays locked (its
// unlock prompt dismissed or timed out), any D-Bus error, an invalid service
// or account (not UTF-8, or holding a NUL), a value over the size limit, or an
// operation that ran out of time. A failure is never reported as a missing
// entry.
//
// Time: the operation as a whole is cancelled at `timeout` and abandoned
// `kKeyringCancelGrace` later (time_limit() is their sum); its calls through
// the service's and the items' proxies wait that long, and an unlock
// prompt's answer too. The few calls libsecret makes past the proxies end at
// D-Bus's default 25 s: when a write or a removal ends so, before the keyring
// said what it did, the operation asks the keyring again on the same
// connection (so after that call) and answers what it then finds, within
// the same limit. Only an operation ended by its own limit may report a
// failure for a write or a removal the keyring carries out later, when it
// catches up: its message is still in the keyring's queue. Writes go to the default collection and
// replace an item with the same attributes there; reads take the most recently modified matching
// item of any collection; removal deletes every matching item.
//
// Thread-safe: each operation runs on the calling thread with its own private
// main context and its own connection to the service, and shares nothing with
// other operations.
class KeyringCredentialStore final : public CredentialStore {
 public:
  explicit KeyringCredentialStore(KeyringOptions options = {}) : options_(std::move(options)) {}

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
