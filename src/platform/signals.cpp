/*
 * Sets SIGPIPE to ignored behind a once flag, so repeated or concurrent calls change the
 * disposition a single time.
 */
#include "platform/signals.hpp"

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

}  // namespace vk::platform
