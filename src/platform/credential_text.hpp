#pragma once
// Texts kept in the credential store (the key store's values) are stored as
// UTF-16LE without a terminator, as the platform the application was first
// written for keeps them; these convert from and to the UTF-8 the rest of the
// program speaks. Results are SecretBytes, built without reallocation, so no
// stray copy of a secret is left behind. Pure functions, thread-safe.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/secret_bytes.hpp"

namespace vk::platform {

// None when `utf8` is not well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF included).
[[nodiscard]] std::optional<SecretBytes> encode_credential_text(std::string_view utf8);

// None when `utf16le` has an odd length or holds an unpaired surrogate.
[[nodiscard]] std::optional<SecretBytes> decode_credential_text(
    std::span<const std::uint8_t> utf16le);

}  // namespace vk::platform
