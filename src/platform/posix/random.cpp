/*
 * Fills a buffer with random bytes by giving fill_random_with the system's getrandom.
 */
#include <sys/random.h>

#include "platform/random.hpp"

namespace vk::platform {

Expected<void, RandomFailure> fill_random(std::span<std::uint8_t> out) {
  return fill_random_with(&::getrandom, out);
}

}  // namespace vk::platform
