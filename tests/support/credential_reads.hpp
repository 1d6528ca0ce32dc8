#pragma once
// What a credential store's read gives, in forms a test compares at a glance.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/secret_bytes.hpp"
#include "platform/credential_store.hpp"

namespace vk::testing {

inline std::vector<std::uint8_t> bytes_of(const SecretBytes& secret) {
  return {secret.data(), secret.data() + secret.size()};
}

// The stored value as text, or "missing" when there is none and "failure"
// when the read failed.
inline std::string outcome(platform::CredentialStore& store, std::string_view service,
                           std::string_view account) {
  auto read = store.read(service, account);
  if (!read) return "failure";
  if (!read->has_value()) return "missing";
  return std::string((*read)->view());
}

}  // namespace vk::testing
