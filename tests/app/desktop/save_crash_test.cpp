// A process killed at any point while it saves one chart again and again
// never leaves the chart missing, empty, partial or mixed.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <thread>

#include "app/desktop/documents.hpp"
#include "platform/child_process.hpp"
#include "platform/path_text.hpp"
#include "support/child_exit.hpp"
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
    auto child = platform::ChildCommand(VK_SAVE_CRASH_CHILD)
                     .arg(platform::utf8_path(target).value_or(std::string()))
                     .start();
    ASSERT_TRUE(child) << child.error().message();
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_TRUE(child->handle.kill()) << "round " << round;
    // The child only ever ends by the kill: a failed save would be a fault.
    // The wait is bounded only against a hang.
    const auto ended = testing::exit_status(*child->events, std::chrono::seconds(30));
    ASSERT_TRUE(ended) << "round " << round << ": the child did not end";
#ifdef _WIN32
    ASSERT_EQ(ended->code, platform::kKilledExitCode) << "round " << round;
#else
    ASSERT_EQ(ended->signal, SIGKILL) << "round " << round;
#endif
    const std::string text = testing::read_file(target);
    ASSERT_TRUE(whole_version(text)) << "round " << round << ": " << text.size() << " bytes";
  }
}

}  // namespace
}  // namespace vk::app
