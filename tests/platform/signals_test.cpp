// SIGINT and SIGTERM that the kernel hands to a thread without the block (as
// threads that libraries start before main have) reach the thread that waits,
// and each names the process that sent it. Each case runs in a child process
// of its own: the handlers are process-wide.
#include "platform/signals.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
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

// Another process, named "vk-sender", sends `number` to this one while the
// only thread that can take it is a stray one (waiting in sigsuspend with both
// signals unblocked): the signal reaches the waiter through the forwarding
// handler. The sender is left unreaped, so its name stays readable; its pid
// is returned.
pid_t send_from_another_process_to_a_stray_thread(int number) {
  pid_t sender = -1;
  std::thread stray([number, &sender] {
    sender = ::fork();
    if (sender == 0) {
      (void)::prctl(PR_SET_NAME, "vk-sender");
      (void)::kill(::getppid(), number);
      ::_exit(0);
    }
    sigset_t none;
    ::sigemptyset(&none);
    (void)::sigsuspend(&none);
  });
  stray.join();
  return sender;
}

// Ends the child: 0 when `request` is `number` from `sender`, after saying
// what it got on standard error.
[[noreturn]] void report(const std::optional<ExitRequest>& request, int number,
                         std::optional<long> sender) {
  if (!request) {
    std::fputs("no request\n", stderr);
    ::_exit(1);
  }
  std::fprintf(stderr, "got: %s\n", describe_exit_request(*request).c_str());
  ::_exit(request->number == number && request->sender == sender ? 0 : 1);
}

TEST(ExitSignalsDeathTest, ASignalOnAStrayThreadReachesTheWaiter) {
  for (const int number : {SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          ::alarm(60);  // a lost signal ends the child instead of hanging it
          const auto signals = ExitSignals::block();
          signals.forward_to_waiter();
          if (signals.become_waiter()) ::_exit(1);
          raise_on_a_stray_thread(number);
          // Raised by this process itself: it is the sender.
          report(signals.wait(), number, ::getpid());
        },
        testing::ExitedWithCode(0), "");
  }
}

TEST(ExitSignalsDeathTest, AForwardedSignalNamesTheProcessThatSentIt) {
  for (const int number : {SIGINT, SIGTERM}) {
    const std::string said = number == SIGINT ? "SIGINT" : "SIGTERM";
    EXPECT_EXIT(
        {
          ::alarm(60);
          const auto signals = ExitSignals::block();
          signals.forward_to_waiter();
          if (signals.become_waiter()) ::_exit(1);
          const pid_t sender = send_from_another_process_to_a_stray_thread(number);
          report(signals.wait(), number, sender);
        },
        testing::ExitedWithCode(0), "got: " + said + " from process [0-9]+ \\(vk-sender\\)");
  }
}

TEST(ExitSignalsDeathTest, ASignalBeforeAnyWaiterIsReportedToTheFirstWithItsSender) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        const auto signals = ExitSignals::block();
        signals.forward_to_waiter();
        const pid_t sender = send_from_another_process_to_a_stray_thread(SIGTERM);
        report(signals.become_waiter(), SIGTERM, sender);
      },
      testing::ExitedWithCode(0), "got: SIGTERM from process [0-9]+ \\(vk-sender\\)");
}

// A signal the waiting thread takes itself, sent by another process (the
// usual case: no stray thread).
TEST(ExitSignalsDeathTest, ASignalTakenByTheWaiterNamesItsSender) {
  EXPECT_EXIT(
      {
        ::alarm(60);
        const auto signals = ExitSignals::block();
        signals.forward_to_waiter();
        if (signals.become_waiter()) ::_exit(1);
        const pid_t sender = ::fork();
        if (sender == 0) {
          (void)::kill(::getppid(), SIGTERM);
          ::_exit(0);
        }
        report(signals.wait(), SIGTERM, sender);
      },
      testing::ExitedWithCode(0), "got: SIGTERM from process [0-9]+");
}

TEST(ExitRequestText, NamesTheSignalAndASenderOnlyWhenOneIsKnown) {
  struct Case {
    ExitRequest request;
    const char* text;
  };
  const Case cases[] = {
      {{SIGINT, std::nullopt}, "SIGINT"},
      {{SIGTERM, std::nullopt}, "SIGTERM"},
      {{SIGHUP, std::nullopt}, "signal 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_exit_request(c.request), c.text);
}

}  // namespace
}  // namespace vk::platform
