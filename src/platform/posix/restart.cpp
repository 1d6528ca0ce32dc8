#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>

namespace vk::platform {

Expected<void, std::error_code> restart_this_program(char** argv) noexcept {
  ::execv("/proc/self/exe", argv);
  return unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace vk::platform
