#pragma once
// Pipes for talking to child processes. Both ends are close-on-exec, so no
// other child started at the same time inherits them; a spawn hands its end
// to the child by duplicating it onto 0, 1 or 2, which clears the flag there.
#include <system_error>

#include "common/expected.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// A new pipe, both ends O_CLOEXEC and blocking, both numbered 3 or above so
// that duplicating them onto standard input, output or error can never
// overwrite one another (this process may have started with 0-2 closed).
// Fails with the system's error.
[[nodiscard]] Expected<Pipe, std::error_code> make_pipe();

// Makes reads and writes on this descriptor's open file description
// non-blocking. Only the end this process keeps should be made so: the other
// end's description is the child's own, and most programs expect theirs
// blocking.
[[nodiscard]] Expected<void, std::error_code> set_nonblocking(int fd);

}  // namespace vk::platform
