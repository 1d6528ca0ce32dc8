#include "platform/thread.hpp"

#include <windows.h>
// After windows.h, which it needs.
#include <process.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {
namespace {

// The thread description calls of Windows 10 1607 and later, which the
// toolchain's headers do not declare: looked up in kernel32 once.
using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);

template <typename Function>
Function kernel32_function(const char* name) noexcept {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(kernel32, name)));
}

unsigned __stdcall run_body(void* raw) noexcept {
  std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(raw));
  (*body)();
  return 0;
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept {
  try {
    static const auto set = kernel32_function<SetDescription>("SetThreadDescription");
    const auto wide = windows::widen(name);
    if (set != nullptr && wide) (void)set(GetCurrentThread(), wide->c_str());
  } catch (...) {
    // No memory for the conversion: the thread keeps its name.
  }
}

std::string current_thread_name() {
  static const auto get = kernel32_function<GetDescription>("GetThreadDescription");
  PWSTR description = nullptr;
  if (get == nullptr || FAILED(get(GetCurrentThread(), &description))) return {};
  std::string name = windows::narrow_lossy(description);
  LocalFree(description);
  return name;
}

Expected<void, std::error_code> run_on_new_thread(std::size_t stack_bytes,
                                                  std::function<void()> body) {
  auto owned = std::make_unique<std::function<void()>>(std::move(body));
  // The C runtime's own start, so its per-thread state is set up for `body`;
  // the size reserves the stack's addresses, committed as it grows.
  const std::uintptr_t started =
      _beginthreadex(nullptr, static_cast<unsigned>(stack_bytes), &run_body, owned.get(),
                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (started == 0) return unexpected(std::error_code(errno, std::generic_category()));
  (void)owned.release();  // the thread owns it now
  windows::UniqueHandle thread(reinterpret_cast<HANDLE>(started));
  if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0) {
    return unexpected(windows::last_error());
  }
  return {};
}

}  // namespace vk::platform
