#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <mutex>

namespace vk::platform {

void ignore_sigpipe_once() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
  });
}

ExitSignals ExitSignals::block() noexcept {
  ExitSignals signals;
  ::sigemptyset(&signals.set_);
  ::sigaddset(&signals.set_, SIGINT);
  ::sigaddset(&signals.set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr);
  return signals;
}

int ExitSignals::wait() const noexcept {
  for (;;) {
    int received = 0;
    if (::sigwait(&set_, &received) == 0) return received;
  }
}

}  // namespace vk::platform
