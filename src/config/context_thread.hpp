#pragma once
// The start-up thread that builds the application context. The run routine
// calls `build_context_on_builder_thread` once, before the application
// exists, and does nothing else while the thread runs.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "common/expected.hpp"
#include "config/app_context.hpp"
#include "platform/thread.hpp"

namespace vk::config {

inline constexpr std::size_t kContextThreadStackBytes = 8388608;  // 8 MiB
inline constexpr std::string_view kContextThreadName = "vk-gen-context";

// The slot the builder thread leaves its context in; shared by reference
// count between the thread and the run routine.
using ContextSlot = std::shared_ptr<std::optional<AppContext>>;

// The thread's body: builds the context from `assets`, stores it in `slot`
// and drops its share of the slot. A build that ends without a context (an
// exception) leaves the slot empty.
void build_context_on_thread(AssetTable assets, ContextSlot slot) noexcept;

// Seams for the tests: the build itself and the thread start.
struct ContextThreadHooks {
  std::optional<AppContext> (*build)(AssetTable) = nullptr;  // null: build_app_context
  Expected<void, std::error_code> (*run_thread)(
      std::size_t stack_bytes, std::function<void()> body) = &platform::run_on_new_thread;
};

// Starts the builder thread (stack kContextThreadStackBytes, named
// kContextThreadName) with `assets` moved in, waits for it and returns the
// context it built.
// - The thread cannot be started: fatal, "unable to create thread with 8MiB
//   stack: " + the system's error.
// - The thread ends without a context: one line on standard error and the
//   process exits with status 101.
// Call from the main thread, once.
[[nodiscard]] AppContext build_context_on_builder_thread(AssetTable assets,
                                                         const ContextThreadHooks& hooks = {});

}  // namespace vk::config
