// The exit probe: vk-invoke (beside this program) closed during waits that
// never end by themselves, timed from the close to the end of the process.
// That span holds the whole exit sequence (the exit handler included, which
// has no connector or engine to stop here), so it bounds the time from the
// exit handler's end to the end of the process from above.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/child.hpp"
#include "benches.hpp"
#include "config/deployment.hpp"
#include "support/temp_dir.hpp"

namespace vk::bench {
namespace {

constexpr int kRuns = 5;

// One run: the call, a pause for it to reach its wait, the close; the
// milliseconds from the close to the end of the process, or -1.
double timed_exit(const std::string& option, const std::string& call) {
  testing::TempDir home;
  const auto invoke = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vk-invoke";
  testing::Child run(invoke.string(), {option, "--no-open", "--app-data", (home / "app").string()},
                     {{"HOME", home.path().string()},
                      {"XDG_DATA_HOME", (home / "data").string()},
                      {"XDG_RUNTIME_DIR", home.path().string()},
                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
  if (!run.started() || !run.write(call + "\n")) return -1;
  // Long enough for the call to be waiting (a listener bound, a credential
  // call stalled) on any machine this runs on.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto closed = std::chrono::steady_clock::now();
  if (!run.write("{\"close\":\"main\"}\n")) return -1;
  if (!run.exit_status(std::chrono::seconds(120))) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closed)
      .count();
}

}  // namespace

bool run_exit_probe() {
  struct Case {
    const char* name;
    std::string option;
    std::string call;
  };
  const Case cases[] = {
      {"signin", "--memory-credentials",
       R"({"id":1,"cmd":"google_oauth","args":{"apiBase":")" + std::string(deployment::kApiOrigin) +
           "\"}}"},
      {"credential", "--stalled-credentials",
       R"({"id":1,"cmd":"spatial_project_unlock","window":"main"})"},
      {"keystore", "--stalled-credentials",
       R"({"id":1,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"},
  };
  for (const Case& c : cases) {
    std::vector<double> ms;
    ms.reserve(kRuns);
    for (int i = 0; i < kRuns; ++i) ms.push_back(timed_exit(c.option, c.call));
    std::sort(ms.begin(), ms.end());
    if (ms.front() < 0) return false;
    std::printf("exit_%s median_ms %.0f min_ms %.0f max_ms %.0f\n", c.name, ms[kRuns / 2],
                ms.front(), ms.back());
  }
  return true;
}

}  // namespace vk::bench
