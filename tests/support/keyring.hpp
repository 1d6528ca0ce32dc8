#pragma once
// For tests that run inside tests/support/keyring_session (vk_add_test with
// KEYRING): the private keyring daemon, and a way to stop it mid-test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vk::testing {

// The keyring daemon's process id, or 0 outside a keyring session. A test
// that would otherwise reach the user's own keyring must check this first:
//   ASSERT_TRUE(in_keyring_session()) << kNotInKeyringSession;
inline pid_t keyring_daemon_pid() {
  const char* text = std::getenv("VK_TEST_KEYRING_PID");
  return text == nullptr ? 0 : static_cast<pid_t>(std::atol(text));
}
inline bool in_keyring_session() { return keyring_daemon_pid() > 0; }
inline constexpr const char* kNotInKeyringSession =
    "this test must run inside tests/support/keyring_session";

// True once `pid` has ended (gone, or a zombie its parent has not reaped).
inline bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Kills the keyring daemon and waits (bounded only against a hang) until it
// has ended; its bus name goes with it.
inline bool stop_keyring_daemon() {
  const pid_t pid = keyring_daemon_pid();
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!process_ended(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace vk::testing
