#pragma once
// A credential store seen through a scope: every service name is qualified
// with the scope text, so entries made under one scope are invisible under
// any other. Drivers and tests use it to give each application-data folder
// credentials of its own in a shared store (the desktop keyring).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"

namespace vk::platform {

class ScopedCredentialStore final : public CredentialStore {
 public:
  // `scope` is appended to every service after a "#". Thread-safe when
  // `inner` is.
  ScopedCredentialStore(std::shared_ptr<CredentialStore> inner, std::string scope)
      : inner_(std::move(inner)), scope_(std::move(scope)) {}

  [[nodiscard]] Expected<std::optional<SecretBytes>, CredentialFailure> read(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] Expected<void, CredentialFailure> write(
      std::string_view service, std::string_view account,
      std::span<const std::uint8_t> value) override;
  [[nodiscard]] Expected<CredentialDeleted, CredentialFailure> remove(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::optional<std::chrono::milliseconds> time_limit() const noexcept override {
    return inner_->time_limit();
  }

  // The service name as the inner store sees it.
  [[nodiscard]] std::string scoped_service(std::string_view service) const;

 private:
  const std::shared_ptr<CredentialStore> inner_;
  const std::string scope_;
};

}  // namespace vk::platform
