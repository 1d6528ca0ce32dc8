/*
 * Writes the message and a newline to stderr, flushes, then aborts without unwinding.
 */
#include "common/fatal.hpp"

#include <cstdio>
#include <cstdlib>

namespace vk {

void fatal(std::string_view message) noexcept {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace vk
