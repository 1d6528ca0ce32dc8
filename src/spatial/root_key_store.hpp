#pragma once
// Reading and saving the 32-byte root key. Both operations block; the spatial
// commands call them only on the runtime's blocking pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "common/secret_bytes.hpp"
#include "platform/credential_store.hpp"

namespace vk::spatial {

inline constexpr std::size_t kRootKeySize = 32;
inline constexpr std::string_view kRootKeyService = "com.velkor.orvane.spatial";
inline constexpr std::string_view kRootKeyAccount = "vk-zudud-aziri-root-key-v1";

// The key could not be read or saved, or a stored value is not 32 bytes.
struct RootKeyStoreFailure {};

class SpatialRootKeyStore {
 public:
  virtual ~SpatialRootKeyStore() = default;
  // None when no root key is stored; otherwise exactly 32 bytes.
  [[nodiscard]] virtual Expected<std::optional<SecretBytes>, RootKeyStoreFailure>
  load_spatial_root_key() = 0;
  // Saves the key, replacing an earlier one.
  [[nodiscard]] virtual Expected<void, RootKeyStoreFailure> store_spatial_root_key(
      std::span<const std::uint8_t, kRootKeySize> root_key) = 0;
};

// The root key kept in the credential store as a generic credential holding
// the raw 32 bytes.
class CredentialRootKeyStore final : public SpatialRootKeyStore {
 public:
  explicit CredentialRootKeyStore(std::shared_ptr<platform::CredentialStore> credentials)
      : credentials_(std::move(credentials)) {}

  [[nodiscard]] Expected<std::optional<SecretBytes>, RootKeyStoreFailure> load_spatial_root_key()
      override;
  [[nodiscard]] Expected<void, RootKeyStoreFailure> store_spatial_root_key(
      std::span<const std::uint8_t, kRootKeySize> root_key) override;

 private:
  std::shared_ptr<platform::CredentialStore> credentials_;
};

}  // namespace vk::spatial
