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
  ExitSignals signals;
  ::sigemptyset(&signals.set_);
  ::sigaddset(&signals.set_, SIGINT);
  ::sigaddset(&signals.set_, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &signals.set_, nullptr);
  return signals;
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
  return g_early_signal.load() != 0;
}

int ExitSignals::wait() const noexcept {
  for (;;) {
    int received = 0;
    if (::sigwait(&set_, &received) == 0) return received;
  }
}

}  // namespace vk::platform
