/*
 * Wraps pipe2 into two owned descriptors, in the order the system fills them: read end, then write
 * end.
 */
#include "platform/pipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace vk::platform {

Expected<Pipe, std::error_code> make_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return unexpected(std::error_code(errno, std::system_category()));
  return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

}  // namespace vk::platform
