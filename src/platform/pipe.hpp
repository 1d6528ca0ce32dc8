#pragma once
// An anonymous pipe whose two ends are close-on-exec from birth, so that no
// child started meanwhile by another thread inherits them.
#include <system_error>

#include "common/expected.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends close-on-exec and blocking. Errors: the system's (EMFILE, ENFILE).
// Thread-safe.
[[nodiscard]] Expected<Pipe, std::error_code> make_pipe();

}  // namespace vk::platform
