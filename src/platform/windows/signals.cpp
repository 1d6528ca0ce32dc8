#include "platform/signals.hpp"

#include <windows.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>

#include "platform/windows/console_control.hpp"
#include "platform/windows/unique_handle.hpp"

namespace vk::platform {
namespace {

// Process-wide because the system calls the handler with nothing else: the
// requests not yet taken, counted by a semaphore, and the latest one's event.
struct Requests {
  windows::UniqueHandle pending;
  std::atomic<unsigned long> latest{0};
};

Requests& requests() noexcept {
  static Requests shared{windows::UniqueHandle(CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr)),
                         {}};
  return shared;
}

// For a close, logoff or shutdown the system ends the process as soon as the
// handler returns (or after its grace period of a few seconds): holding the
// handler's thread gives the exit sequence that time.
constexpr DWORD kClosingGraceMs = 30'000;

BOOL WINAPI on_console_control(DWORD event) {
  if (!windows::queue_console_control(event)) return FALSE;
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    Sleep(kClosingGraceMs);
  }
  return TRUE;
}

}  // namespace

namespace windows {

bool queue_console_control(unsigned long event) noexcept {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return false;
  }
  Requests& shared = requests();
  shared.latest.store(event);
  (void)ReleaseSemaphore(shared.pending.get(), 1, nullptr);
  return true;
}

}  // namespace windows

void ignore_sigpipe_once() noexcept {}

ExitSignals ExitSignals::block() noexcept {
  (void)requests();
  return ExitSignals();
}

void ExitSignals::forward_to_waiter() const noexcept {
  static std::once_flag once;
  std::call_once(once, [] { (void)SetConsoleCtrlHandler(&on_console_control, TRUE); });
}

std::string describe_exit_request(const ExitRequest& request) {
  switch (static_cast<DWORD>(request.number)) {
    case CTRL_C_EVENT:
      return "Ctrl+C on the console";
    case CTRL_BREAK_EVENT:
      return "Ctrl+Break on the console";
    case CTRL_CLOSE_EVENT:
      return "the console closing";
    case CTRL_LOGOFF_EVENT:
      return "the user logging off";
    case CTRL_SHUTDOWN_EVENT:
      return "the system shutting down";
    default:
      return "console event " + std::to_string(request.number);
  }
}

std::optional<ExitRequest> ExitSignals::become_waiter() const noexcept {
  if (WaitForSingleObject(requests().pending.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
  return ExitRequest{static_cast<int>(requests().latest.load()), std::nullopt};
}

ExitRequest ExitSignals::wait() const noexcept {
  for (;;) {
    const DWORD waited = WaitForSingleObject(requests().pending.get(), INFINITE);
    if (waited == WAIT_OBJECT_0) {
      return ExitRequest{static_cast<int>(requests().latest.load()), std::nullopt};
    }
    // No semaphore (the system had none to give): no request can come.
    if (waited == WAIT_FAILED) Sleep(INFINITE);
  }
}

}  // namespace vk::platform
