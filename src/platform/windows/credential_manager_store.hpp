#pragma once
// The credential store kept in the Windows Credential Manager: one generic
// credential per entry, with enterprise persistence (it roams with the
// user's profile). The target name is the account, a full stop and the
// service; the user name is the account; the blob is the value's raw bytes.
#include <cstddef>

#include "platform/credential_store.hpp"

namespace vk::platform {

// Outcomes: a value; none when no such credential exists (ERROR_NOT_FOUND);
// a failure for everything else: a service or account that is not UTF-8 or
// holds a NUL, a value over the size limit (nothing is written), and any
// other error of the Credential Manager. A failure is never reported as a
// missing entry. Thread-safe: the Credential Manager serialises its own
// operations and this keeps no state beyond the limit.
class CredentialManagerStore final : public CredentialStore {
 public:
  // `size_limit` above the Credential Manager's own limit (2,560 bytes) is
  // cut to it.
  explicit CredentialManagerStore(std::size_t size_limit = kDefaultCredentialSizeLimit) noexcept;

  [[nodiscard]] Expected<std::optional<SecretBytes>, CredentialFailure> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] Expected<void, CredentialFailure> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> value) override;
  [[nodiscard]] Expected<CredentialDeleted, CredentialFailure> remove(
      std::string_view service, std::string_view account) override;

 private:
  const std::size_t size_limit_;
};

}  // namespace vk::platform
