#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <mutex>

namespace vk::platform {
namespace {

// Process-wide because a signal handler can reach nothing else.
std::atomic<bool> g_waiter_ready{false};
pthread_t g_waiter{};
std::atomic<int> g_early_signal{0};

void forward_exit_signal(int number) {
  if (g_waiter_ready.load()) {
    (void)::pthread_kill(g_waiter, number);
  } else {
    g_early_signal.store(number);
  }
}

sigset_t exit_signal_set() noexcept {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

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
  const sigset_t set = exit_signal_set();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ExitSignals();
}

void ExitSignals::forward_to_waiter() const noexcept {
  struct sigaction forward {};
  forward.sa_handler = &forward_exit_signal;
  sigemptyset(&forward.sa_mask);
  (void)::sigaction(SIGINT, &forward, nullptr);
  (void)::sigaction(SIGTERM, &forward, nullptr);
}

bool ExitSignals::become_waiter() const noexcept {
  g_waiter = ::pthread_self();
  g_waiter_ready.store(true);
  return g_early_signal.exchange(0) != 0;
}

int ExitSignals::wait() const noexcept {
  const sigset_t set = exit_signal_set();
  for (;;) {
    int received = 0;
    if (::sigwait(&set, &received) == 0) return received;
  }
}

}  // namespace vk::platform
