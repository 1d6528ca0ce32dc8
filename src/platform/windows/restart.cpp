#include "platform/restart.hpp"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform/file_system.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"

namespace vk::platform {

Expected<void, std::error_code> restart_this_program(char** /*argv*/) noexcept {
  try {
    auto executable = executable_path();
    if (!executable) return unexpected(executable.error());
    // This process's own command line, as it was given: quoting included.
    std::wstring command_line = GetCommandLineW();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(executable->c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &started)) {
      return unexpected(windows::last_error());
    }
    windows::UniqueHandle process(started.hProcess);
    windows::UniqueHandle thread(started.hThread);
    return {};
  } catch (const std::bad_alloc&) {
    return unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
}

void end_this_process_now(int status) noexcept {
  // No way to try a stream's lock here: the standard streams are flushed as
  // they are.
  (void)std::fflush(stdout);
  (void)std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace vk::platform
