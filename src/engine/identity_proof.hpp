#pragma once
// The proof an engine gives that it knows the engine token: its answer to
// GET /api/readyz?nonce=... The fake engine of the tests computes the same.
#include <string>
#include <string_view>

namespace vk::engine {

// Shared with the engine program; 19 bytes, never changed without the engine.
inline constexpr std::string_view kIdentityProofPrefix = "vk-engine-readyz-v1";
static_assert(kIdentityProofPrefix.size() == 19);

// HMAC-SHA256 keyed with the token's text itself (its 43 ASCII bytes, not the
// bytes they encode) over the prefix immediately followed by the nonce,
// written with encode_base64url: 43 characters. Any thread. A library that
// cannot compute an HMAC is a broken invariant (fatal).
[[nodiscard]] std::string expected_identity_proof(std::string_view token, std::string_view nonce);

}  // namespace vk::engine
