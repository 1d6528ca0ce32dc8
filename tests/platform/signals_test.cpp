// SIGINT and SIGTERM that the kernel hands to a thread without the block (as
// threads that libraries start before main have) reach the thread that waits.
// Each case runs in a child process of its own: the handlers are process-wide.
#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace vk::platform {
namespace {

// A thread with both signals unblocked that raises `number` on itself, as the
// kernel may deliver a process's signal to such a thread.
void raise_on_a_stray_thread(int number) {
  std::thread([number] {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    (void)::pthread_kill(::pthread_self(), number);
  }).join();
}

TEST(ExitSignalsDeathTest, ASignalOnAStrayThreadReachesTheWaiter) {
  for (const int number : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          ::alarm(60);  // a lost signal ends the child instead of hanging it
          const auto signals = ExitSignals::block();
          signals.forward_to_waiter();
          const bool early = signals.become_waiter();
          raise_on_a_stray_thread(number);
          ::_exit(!early && signals.wait() == number ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(ExitSignalsDeathTest, ASignalBeforeAnyWaiterIsReportedToTheFirst) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        const auto signals = ExitSignals::block();
        signals.forward_to_waiter();
        raise_on_a_stray_thread(SIGTERM);
        ::_exit(signals.become_waiter() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk::platform
