// A restart runs this program's own executable anew, in place of the running
// process and with the arguments given.
#include "platform/restart.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace vk::platform {
namespace {

using namespace std::string_literals;

// The restarted program ends here, before its tests run: its exit status
// says whether the process id and the arguments came through.
const bool kRestarted = [] {
  const char* pid = std::getenv("VK_RESTART_PID");
  if (pid == nullptr) return false;
  std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
  const std::string arguments((std::istreambuf_iterator<char>(cmdline)),
                              std::istreambuf_iterator<char>());
  const bool same_process = std::to_string(::getpid()) == pid;
  std::_Exit(same_process && arguments == "restarted\0one\0two words\0"s ? 42 : 43);
}();

[[noreturn]] void restart_with_arguments() {
  std::string name = "restarted";
  std::string one = "one";
  std::string two = "two words";
  char* argv[] = {name.data(), one.data(), two.data(), nullptr};
  ::setenv("VK_RESTART_PID", std::to_string(::getpid()).c_str(), 1);
  const auto restarted = restart_this_program(argv);
  std::_Exit(restarted ? 2 : 3);
}

TEST(RestartDeathTest, RunsThisProgramAgainInTheSameProcessWithTheArguments) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_FALSE(kRestarted);
  EXPECT_EXIT(restart_with_arguments(), testing::ExitedWithCode(42), "");
}

}  // namespace
}  // namespace vk::platform
