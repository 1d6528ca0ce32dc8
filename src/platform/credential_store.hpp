#pragma once
// Generic credentials by service and account. Values are raw bytes: the root
// key is kept as its 32 bytes, key-store texts as UTF-16LE without a
// terminator (the caller encodes). Every operation blocks; call it on the
// blocking pool. Implementations are thread-safe. Each keeps a limit on the
// size of a value (kDefaultCredentialSizeLimit unless configured): a longer
// value fails to write, and nothing is written.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"

namespace vk::platform {

// The store could not be opened, read or written. Carries no detail: nothing
// about a failing entry is reported beyond the failure itself.
struct CredentialFailure {};

// The largest value a generic credential may hold on the platform the
// application was first written for (five 512-byte blocks).
inline constexpr std::size_t kDefaultCredentialSizeLimit = 2560;

enum class CredentialDeleted { Deleted, Missing };

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The stored value, none when no such entry exists, or a failure.
  [[nodiscard]] virtual Expected<std::optional<SecretBytes>, CredentialFailure> read(
      std::string_view service, std::string_view account) = 0;
  // Creates or replaces the entry. A value longer than the store's size limit
  // fails before anything is written.
  [[nodiscard]] virtual Expected<void, CredentialFailure> write(
      std::string_view service, std::string_view account, std::span<const std::uint8_t> value) = 0;
  [[nodiscard]] virtual Expected<CredentialDeleted, CredentialFailure> remove(
      std::string_view service, std::string_view account) = 0;

  // The longest one operation takes before it answers by itself: past its
  // own time limit an operation answers a failure, and since a request that
  // has reached the store cannot be taken back, its effect may still land
  // after that failure. None when the store sets no limit of its own. A
  // caller that bounds its wait waits at least this long, so that it hears
  // the store's real answer.
  [[nodiscard]] virtual std::optional<std::chrono::milliseconds> time_limit() const noexcept {
    return std::nullopt;
  }
};

}  // namespace vk::platform
