/*
 * Runs a function on a new thread with a chosen stack size and blocks the caller until it ends;
 * also gets and sets the calling thread's name. The function travels as a heap pointer, which
 * run_body frees on the new thread.
 */
#include "platform/thread.hpp"

#include <pthread.h>

#include <memory>
#include <utility>

namespace vk::platform {
namespace {

// Being noexcept, this ends the program if the body throws; no exception reaches the joining
// caller.
void* run_body(void* raw) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return nullptr;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  try {
    (void)::pthread_setname_np(::pthread_self(), std::string(name).c_str());
  } catch (...) {
    // No memory for the copy: the thread keeps its name.
  }
}

std::string current_thread_name() {
  // Linux limits thread names to 16 bytes with the terminating null, so 15 characters are usable.
  char name[16] = {};
  if (::pthread_getname_np(::pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

Expected<void, std::error_code> run_on_new_thread(std::size_t stack_bytes,
                                                  std::function<void()> body) {
  const auto failed = [](int error) { return std::error_code(error, std::generic_category()); };
  pthread_attr_t attributes;
  if (const int error = ::pthread_attr_init(&attributes); error != 0) {
    return unexpected(failed(error));
  }
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  pthread_t thread;
  int error = ::pthread_attr_setstacksize(&attributes, stack_bytes);
  if (error == 0) error = ::pthread_create(&thread, &attributes, &run_body, owned.get());
  ::pthread_attr_destroy(&attributes);
  // Until this check passes, `owned` still holds the function, so a failed start frees it here.
  if (error != 0) return unexpected(failed(error));
  (void)owned.release();  // the thread owns it now
  if (const int joined = ::pthread_join(thread, nullptr); joined != 0) {
    return unexpected(failed(joined));
  }
  return {};
}

}  // namespace vk::platform
