#pragma once
// Threads as the system sees them: their names, and a thread with a stack of
// a chosen size.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"

namespace vk::platform {

// Names the calling thread for debuggers and process listings. A name the
// system refuses (on Linux one over 15 bytes) leaves the thread's name as it
// was; nothing else depends on it. Thread-safe.
void set_current_thread_name(std::string_view name) noexcept;

// The calling thread's name as the system keeps it; empty when it has none
// or it cannot be read. Thread-safe.
[[nodiscard]] std::string current_thread_name();

// Runs `body` on a new thread with a stack of at least `stack_bytes` and
// blocks until it ends. The system's error when the thread cannot be started;
// `body` has not run then. `body` must not throw.
[[nodiscard]] Expected<void, std::error_code> run_on_new_thread(std::size_t stack_bytes,
                                                                std::function<void()> body);

}  // namespace vk::platform
