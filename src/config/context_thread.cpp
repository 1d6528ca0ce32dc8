#include "config/context_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/fatal.hpp"

namespace vk::config {
namespace {

// What the thread's closure holds: its start-up data, the table and the slot.
struct Closure {
  AssetTable assets;
  ContextSlot slot;
  std::optional<AppContext> (*build)(AssetTable);
};

void* thread_main(void* raw) noexcept {
  std::unique_ptr<Closure> closure(static_cast<Closure*>(raw));
  // The name is fixed; a failure to set it changes nothing else.
  (void)pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  if (closure->build != nullptr) {
    try {
      std::optional<AppContext> built = closure->build(std::move(closure->assets));
      if (built) *closure->slot = std::move(*built);
    } catch (...) {
      // Leaves the slot empty: the run routine reports it.
    }
    closure->slot.reset();
    return nullptr;
  }
  build_context_on_thread(std::move(closure->assets), std::move(closure->slot));
  return nullptr;
}

[[noreturn]] void cannot_start(int error) {
  fatal("unable to create thread with 8MiB stack: " + std::string(std::strerror(error)));
}

}  // namespace

void build_context_on_thread(AssetTable assets, ContextSlot slot) noexcept {
  try {
    *slot = build_app_context(std::move(assets));
  } catch (...) {
    // Leaves the slot empty: the run routine reports it.
  }
  slot.reset();
}

AppContext build_context_on_builder_thread(AssetTable assets, const ContextThreadHooks& hooks) {
  ContextSlot slot = std::make_shared<std::optional<AppContext>>();
  auto closure = std::make_unique<Closure>(Closure{std::move(assets), slot, hooks.build});

  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) cannot_start(error);
  if (const int error = pthread_attr_setstacksize(&attributes, kContextThreadStackBytes);
      error != 0) {
    cannot_start(error);
  }
  pthread_t thread;
  const int error = hooks.create_thread(&thread, &attributes, &thread_main, closure.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) cannot_start(error);
  closure.release();  // the thread owns it now

  // The wait has no bound: nothing else can happen before the context exists.
  check_invariant(pthread_join(thread, nullptr) == 0, "joining the context builder thread");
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
