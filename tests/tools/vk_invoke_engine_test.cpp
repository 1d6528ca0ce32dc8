// vk-invoke installed beside an engine (the fake, behind the vk-engine
// wrapper): the engine is launched at start-up, answers the engine commands,
// is restarted by the supervisor when it dies, and is gone when the run ends.
#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/child.hpp"
#include "support/engine_scripts.hpp"
#include "support/fake_engine.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::Child;
using vk::testing::FakeEngineInstall;
using vk::testing::TempDir;
using vk::testing::wait_until;

// Node may take a while to start, and a restart waits out two supervisor
// cycles of five seconds: bounds for a hang only.
constexpr std::chrono::seconds kEngineBound{120};

// The pids of the fakes started so far, from their start records.
std::set<pid_t> started_fakes(const FakeEngineInstall& install) {
  static const std::regex kStartRecord(R"(fake-engine\.(\d+)\.start\.json)");
  std::set<pid_t> pids;
  for (const auto& entry : fs::directory_iterator(install.engine_folder())) {
    std::smatch match;
    const std::string name = entry.path().filename().string();
    if (std::regex_match(name, match, kStartRecord)) pids.insert(std::stoi(match[1]));
  }
  return pids;
}

bool is_running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Reads lines until one that publishes a port; gives that port, 0 on a hang
// or a line of another kind.
std::uint16_t next_published_port(Child& run) {
  static const std::regex kPortScript(
      R"re(\{"eval":"delete window.__VK_ENGINE_TOKEN__; window.__VK_ENGINE_BASE__ = \\"https://127\.0\.0\.1:(\d+)\\";","window":"main"\})re");
  for (;;) {
    const auto line = run.out().next(kEngineBound);
    if (!line) return 0;
    std::smatch match;
    if (std::regex_match(*line, match, kPortScript)) {
      return static_cast<std::uint16_t>(std::stoi(match[1]));
    }
    // A dying engine's own "in-process" may come first.
    if (*line != vk::testing::kLaunchEngineScriptLine) {
      ADD_FAILURE() << "unexpected line " << *line;
      return 0;
    }
  }
}

TEST(VkInvokeWithEngine, LaunchesAnswersRestartsAndStopsTheEngine) {
  FakeEngineInstall install;
  fs::copy_file(fs::path(VK_BIN_DIR) / "vk-invoke", install.root() / "vk-invoke");
  TempDir home;
  Child run((install.root() / "vk-invoke").string(),
            {"--memory-credentials", "--app-data", (home.path() / "app").string()},
            {{"HOME", home.path().string()},
             {"XDG_DATA_HOME", (home.path() / "data").string()},
             {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  ASSERT_TRUE(run.started());
  ASSERT_EQ(run.out().next(), vk::testing::kSetupEngineScriptLine);
  ASSERT_EQ(run.out().next(), vk::testing::kLaunchEngineScriptLine);
  const std::uint16_t port = next_published_port(run);
  ASSERT_NE(port, 0);
  const std::set<pid_t> first = started_fakes(install);
  ASSERT_EQ(first.size(), 1U);

  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(run.write(R"({"id":1,"cmd":"engine_base","window":null})"
                        "\n"));
  EXPECT_EQ(run.out().next(),
            R"({"id":1,"ok":{"base":")" + base + R"(","port":)" + std::to_string(port) + "}}");
  ASSERT_TRUE(run.write(R"({"id":2,"cmd":"engine_health"})"
                        "\n"));
  EXPECT_EQ(run.out().next(), R"({"id":2,"ok":{"ok":true,"ephemerisPresent":false}})");
  ASSERT_TRUE(run.write(
      R"({"id":3,"cmd":"engine_post","args":{"endpoint":"/api/chart","body":{"b":[1.0],"a":null}}})"
      "\n"));
  EXPECT_EQ(
      run.out().next(),
      R"({"id":3,"ok":{"status":200,"body":{"body":{"a":null,"b":[1.0]},"path":"/api/chart"}}})");
  ASSERT_TRUE(run.write(
      R"({"id":4,"cmd":"engine_post","window":"call-1","args":{"endpoint":"/api/chart","body":1}})"
      "\n"));
  EXPECT_EQ(run.out().next(), R"({"id":4,"error":"Engine request is not allowed"})");

  // Killed from outside: the supervisor notices and starts another.
  ASSERT_EQ(::kill(*first.begin(), SIGKILL), 0);
  const std::uint16_t next_port = next_published_port(run);
  ASSERT_NE(next_port, 0);
  const std::set<pid_t> all = started_fakes(install);
  ASSERT_EQ(all.size(), 2U);
  ASSERT_TRUE(run.write(R"({"id":5,"cmd":"engine_health"})"
                        "\n"));
  EXPECT_EQ(run.out().next(), R"({"id":5,"ok":{"ok":true,"ephemerisPresent":false}})");

  run.close_stdin();
  EXPECT_EQ(run.exit_status(kEngineBound), 0);
  for (const pid_t pid : all) {
    EXPECT_TRUE(wait_until([pid] { return !is_running(pid); })) << pid;
  }
}

}  // namespace
