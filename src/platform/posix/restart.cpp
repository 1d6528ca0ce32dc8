#include "platform/restart.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace vk::platform {

Expected<void, std::error_code> restart_this_program(char** argv) noexcept {
  ::execv("/proc/self/exe", argv);
  return unexpected(std::error_code(errno, std::generic_category()));
}

namespace {

void flush_unless_held(std::FILE* stream) noexcept {
  if (::ftrylockfile(stream) != 0) return;
  (void)std::fflush(stream);
  ::funlockfile(stream);
}

}  // namespace

void end_this_process_now(int status) noexcept {
  // The C++ standard streams write through these (synchronised with C's).
  flush_unless_held(stdout);
  flush_unless_held(stderr);
  std::_Exit(status);
}

}  // namespace vk::platform
