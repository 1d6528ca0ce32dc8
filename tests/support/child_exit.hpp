#pragma once
// How a started child ended, read from its event stream.
#include <chrono>
#include <optional>
#include <variant>

#include "platform/child_process.hpp"

namespace vk::testing {

// Reads the child's events (dropping its output) until it is reported ended;
// its exit status, or none when `bound` passes first or the stream ends
// without one.
inline std::optional<platform::ExitStatus> exit_status(platform::ChildEventStream& events,
                                                       std::chrono::steady_clock::duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::optional<platform::ExitStatus> status;
  for (;;) {
    auto next = events.next_until(deadline);
    if (!next || !next->has_value()) return status;
    if (const auto* end = std::get_if<platform::ChildTerminated>(&**next)) status = end->status;
  }
}

}  // namespace vk::testing
