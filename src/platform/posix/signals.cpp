#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace vk::platform {
namespace {

// Process-wide because a signal handler can reach nothing else.
std::atomic<bool> g_waiter_ready{false};
pthread_t g_waiter{};
std::atomic<int> g_early_signal{0};
std::atomic<long> g_early_sender{0};

// The process the system names as the sender of this delivery; 0 when it
// names none (the kernel's own, as a terminal's Ctrl+C is).
long sender_of(const siginfo_t& info) noexcept {
  switch (info.si_code) {
    case SI_USER:
    case SI_QUEUE:
    case SI_TKILL:
      return info.si_pid;
    default:
      return 0;
  }
}

void forward_exit_signal(int number, siginfo_t* info, void* /*context*/) {
  const int saved_errno = errno;
  const long sender = info != nullptr ? sender_of(*info) : 0;
  if (g_waiter_ready.load()) {
    // Passed on, the signal would name this process as its sender: the
    // first sender travels in its value.
    sigval value{};
    value.sival_int = static_cast<int>(sender);
    if (::pthread_sigqueue(g_waiter, number, value) != 0) (void)::pthread_kill(g_waiter, number);
  } else {
    g_early_sender.store(sender);
    g_early_signal.store(number);
  }
  errno = saved_errno;
}

ExitRequest request_from(int number, long sender) noexcept {
  ExitRequest request;
  request.number = number;
  if (sender > 0) request.sender = sender;
  return request;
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

std::string describe_exit_request(const ExitRequest& request) {
  std::string text;
  switch (request.number) {
    case SIGINT:
      text = "SIGINT";
      break;
    case SIGTERM:
      text = "SIGTERM";
      break;
    default:
      text = "signal " + std::to_string(request.number);
  }
  if (!request.sender) return text;
  text += " from process " + std::to_string(*request.sender);
  std::ifstream comm("/proc/" + std::to_string(*request.sender) + "/comm", std::ios::binary);
  std::string name((std::istreambuf_iterator<char>(comm)), std::istreambuf_iterator<char>());
  if (!name.empty() && name.back() == '\n') name.pop_back();
  if (name.empty()) return text;
  // A process names itself: whatever it chose stays on one printable line.
  for (char& c : name) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return text + " (" + name + ")";
}

void ExitSignals::forward_to_waiter() const noexcept {
  struct sigaction forward {};
  forward.sa_sigaction = &forward_exit_signal;
  forward.sa_flags = SA_SIGINFO;
  sigemptyset(&forward.sa_mask);
  (void)::sigaction(SIGINT, &forward, nullptr);
  (void)::sigaction(SIGTERM, &forward, nullptr);
}

std::optional<ExitRequest> ExitSignals::become_waiter() const noexcept {
  g_waiter = ::pthread_self();
  g_waiter_ready.store(true);
  const int early = g_early_signal.exchange(0);
  if (early == 0) return std::nullopt;
  return request_from(early, g_early_sender.load());
}

ExitRequest ExitSignals::wait() const noexcept {
  const sigset_t set = exit_signal_set();
  for (;;) {
    siginfo_t info{};
    const int number = ::sigwaitinfo(&set, &info);
    if (number <= 0) continue;
    // One this process passed on from a thread that took it (see
    // forward_exit_signal) carries its first sender in its value.
    const bool forwarded = info.si_code == SI_QUEUE && info.si_pid == ::getpid();
    return request_from(number, forwarded ? info.si_value.sival_int : sender_of(info));
  }
}

}  // namespace vk::platform
