// A process killed at any point while it saves one chart again and again
// never leaves the chart missing, empty, partial or mixed.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "app/desktop/documents.hpp"
#include "support/temp_dir.hpp"

namespace vk::app {
namespace {

// The version a chart text holds whole, or none.
std::optional<std::string> whole_version(const std::string& text) {
  const auto end = text.find(';');
  if (text.empty() || end == std::string::npos) return std::nullopt;
  const std::string unit = text.substr(0, end + 1);
  for (std::size_t at = 0; at < text.size(); at += unit.size()) {
    if (text.compare(at, unit.size(), unit) != 0) return std::nullopt;
  }
  if (text.size() < 256 * 1024) return std::nullopt;
  return unit;
}

TEST(SaveCrash, AKilledSaverLeavesOneWholeVersion) {
  testing::TempDir dir;
  const std::filesystem::path target = dir / "Asha.json";
  std::string first;
  while (first.size() < 256 * 1024) first += "0;";
  ASSERT_TRUE(write_file_atomically(target, first));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 40000);
  for (int round = 0; round < 40; ++round) {
    const std::string path = target.string();
    char* const argv[] = {const_cast<char*>(VK_SAVE_CRASH_CHILD), const_cast<char*>(path.c_str()),
                          nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, VK_SAVE_CRASH_CHILD, nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child only ever ends by the kill: a failed save would be a fault.
    ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round;
    const std::string text = testing::read_file(target);
    ASSERT_TRUE(whole_version(text)) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace vk::app
