#pragma once
// The fixed Argon2id cost of the passphrase key of recovery envelopes. These
// values belong to the envelope format: an envelope is opened only with them.
#include <cstdint>

#include "crypto/argon2id.hpp"

namespace vk::spatial {

inline constexpr std::uint32_t kRecoveryMemoryKib = 65536;
inline constexpr std::uint32_t kRecoveryIterations = 3;
inline constexpr std::uint32_t kRecoveryParallelism = 1;
inline constexpr std::size_t kPassphraseKeySize = 32;

inline constexpr crypto::Argon2idParams kRecoveryArgon2id{kRecoveryMemoryKib, kRecoveryIterations,
                                                          kRecoveryParallelism, kPassphraseKeySize};

}  // namespace vk::spatial
