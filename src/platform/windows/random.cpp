#include <windows.h>
// bcrypt.h needs the types of windows.h first.
#include <bcrypt.h>

#include <algorithm>
#include <cstring>

#include "platform/random.hpp"

namespace vk::platform {

Expected<void, RandomFailure> fill_random(std::span<std::uint8_t> out) {
  // One call takes at most a ULONG of bytes.
  constexpr std::size_t kMaxChunk = 1U << 30;
  for (std::size_t filled = 0; filled < out.size();) {
    const std::size_t chunk = std::min(out.size() - filled, kMaxChunk);
    const NTSTATUS status = BCryptGenRandom(nullptr, out.data() + filled, static_cast<ULONG>(chunk),
                                            BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      // A partly filled buffer must not pass for a random one.
      std::memset(out.data(), 0, out.size());
      return unexpected(RandomFailure{static_cast<int>(status)});
    }
    filled += chunk;
  }
  return {};
}

}  // namespace vk::platform
