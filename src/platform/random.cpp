#include "platform/random.hpp"

#include <cerrno>
#include <cstring>

namespace vk::platform {

Expected<void, RandomFailure> fill_random_with(GetRandomCall call, std::span<std::uint8_t> out) {
  std::size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t got = call(out.data() + filled, out.size() - filled, 0);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    const int error = got < 0 ? errno : EIO;
    // A partly filled buffer must not pass for a random one.
    if (!out.empty()) std::memset(out.data(), 0, out.size());
    return unexpected(RandomFailure{error});
  }
  return {};
}

}  // namespace vk::platform
