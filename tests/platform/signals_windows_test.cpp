// A console's requests to end the program (Ctrl+C, Ctrl+Break, closing,
// logoff, shutdown) reach the thread that waits, as SIGINT and SIGTERM do on
// Linux. The system calls the handler on a thread of its own: so do these
// tests. Each test runs in a process of its own (the requests are
// process-wide).
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "platform/signals.hpp"
#include "platform/windows/console_control.hpp"

namespace vk::platform {
namespace {

void deliver(DWORD event) {
  std::thread([event] { EXPECT_TRUE(windows::queue_console_control(event)); }).join();
}

// The next request, or -1 when none comes within a minute (the waiting
// thread is then left behind, blocked, until the process ends).
int wait_bounded(const ExitSignals& signals) {
  auto waiting = std::make_shared<std::promise<int>>();
  auto next = waiting->get_future();
  std::thread([signals, waiting] {
    const ExitRequest request = signals.wait();
    // The system never tells who asked.
    EXPECT_FALSE(request.sender.has_value());
    waiting->set_value(request.number);
  }).detach();
  if (next.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return -1;
  return next.get();
}

TEST(ExitSignals, EveryConsoleRequestToEndReachesTheWaiter) {
  const auto signals = ExitSignals::block();
  signals.forward_to_waiter();
  EXPECT_FALSE(signals.become_waiter());
  for (const DWORD event :
       {CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    deliver(event);
    EXPECT_EQ(wait_bounded(signals), static_cast<int>(event));
  }
}

TEST(ExitSignals, ARequestBeforeAnyWaiterIsReportedToTheFirstOnce) {
  const auto signals = ExitSignals::block();
  signals.forward_to_waiter();
  deliver(CTRL_CLOSE_EVENT);
  const auto early = signals.become_waiter();
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->number, static_cast<int>(CTRL_CLOSE_EVENT));
  deliver(CTRL_C_EVENT);
  EXPECT_EQ(wait_bounded(signals), static_cast<int>(CTRL_C_EVENT));
}

TEST(ExitRequestText, NamesEachConsoleRequest) {
  struct Case {
    DWORD event;
    const char* text;
  };
  const Case cases[] = {{CTRL_C_EVENT, "Ctrl+C on the console"},
                        {CTRL_BREAK_EVENT, "Ctrl+Break on the console"},
                        {CTRL_CLOSE_EVENT, "the console closing"},
                        {CTRL_LOGOFF_EVENT, "the user logging off"},
                        {CTRL_SHUTDOWN_EVENT, "the system shutting down"},
                        {7, "console event 7"}};
  for (const Case& c : cases) {
    EXPECT_EQ(describe_exit_request(ExitRequest{static_cast<int>(c.event), std::nullopt}), c.text);
  }
}

TEST(ExitSignals, OtherConsoleEventsAreLeftToTheNextHandler) {
  const auto signals = ExitSignals::block();
  EXPECT_FALSE(windows::queue_console_control(7));
  EXPECT_FALSE(signals.become_waiter());
}

}  // namespace
}  // namespace vk::platform
