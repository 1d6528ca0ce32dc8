#include "config/context_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "common/fatal.hpp"

namespace vk::config {
namespace {

[[noreturn]] void cannot_start(const std::error_code& error) {
  fatal("unable to create thread with 8MiB stack: " + error.message());
}

}  // namespace

void build_context_on_thread(AssetTable assets, ContextSlot slot) noexcept {
  try {
    *slot = build_app_context(assets);
  } catch (...) {
    // Leaves the slot empty: the run routine reports it.
  }
  slot.reset();
}

AppContext build_context_on_builder_thread(AssetTable assets, const ContextThreadHooks& hooks) {
  ContextSlot slot = std::make_shared<std::optional<AppContext>>();
  // Shared with the thread's body, which std::function must be able to copy.
  auto shared_assets = std::make_shared<AssetTable>(assets);
  auto body = [shared_assets, thread_slot = slot, build = hooks.build]() mutable noexcept {
    platform::set_current_thread_name(kContextThreadName);
    if (build == nullptr) {
      build_context_on_thread(*shared_assets, std::move(thread_slot));
      return;
    }
    try {
      std::optional<AppContext> built = build(*shared_assets);
      if (built) *thread_slot = std::move(*built);
    } catch (...) {
      // Leaves the slot empty: the run routine reports it.
    }
    thread_slot.reset();
  };
  // The wait has no bound: nothing else can happen before the context exists.
  if (auto ran = hooks.run_thread(kContextThreadStackBytes, std::move(body)); !ran) {
    cannot_start(ran.error());
  }
  std::optional<AppContext> context = std::move(*slot);
  slot.reset();
  if (!context) {
    std::fputs("the generated application context failed during creation\n", stderr);
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*context);
}

}  // namespace vk::config
