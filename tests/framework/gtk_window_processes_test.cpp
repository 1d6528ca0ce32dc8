// The web engine's processes of real WebKitGTK windows (on the virtual
// display tests/support/xvfb_session gives the program): a closed window's
// page leaves no process running, however many windows were opened and
// closed, pages of the application's origin and of another alike.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk_test_app.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/window_page.hpp"

namespace vk::framework {
namespace {

// The web processes among this process's descendants (a sandbox's own
// processes stand between them and this one).
std::size_t web_processes() {
  namespace fs = std::filesystem;
  std::map<pid_t, pid_t> parents;
  std::map<pid_t, std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and brackets.
    const std::size_t open = line.find('(');
    const std::size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    names[pid] = line.substr(open + 1, close - open - 1);
    std::string state;
    pid_t parent = 0;
    std::istringstream rest(line.substr(close + 1));
    rest >> state >> parent;
    parents[pid] = parent;
  }
  std::size_t count = 0;
  for (const auto& [pid, name] : names) {
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    for (pid_t at = parents[pid]; at > 1; at = parents[at]) {
      if (at == ::getpid()) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// "main", showing an app page; every command is refused.
void start_app(GtkBackendOptions options, GtkBackend*& backend, std::unique_ptr<App>& app) {
  start_gtk_test_app(
      {WindowSettings{}}, std::move(options),
      [](std::string_view) {
        return AssetResponse{200, "text/html; charset=utf-8",
                             "<!doctype html><title>app</title><body>app</body>", std::nullopt};
      },
      [](Invocation&, const nlohmann::json&) { return false; }, backend, app);
}

TEST(GtkWindowProcesses, AClosedWindowLeavesNoWebProcessRunning) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                  "<!doctype html><title>remote</title>");
  });
  GtkBackend* backend = nullptr;
  std::unique_ptr<App> app;
  start_app(GtkBackendOptions{}, backend, app);
  ASSERT_TRUE(app);
  testing::wait_loaded(*backend, "main");
  const AppHandle handle = app->handle();
  // Windows of either kind, opened and closed a few at a time, as calls are.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> labels;
    for (int i = 0; i < 3; ++i) {
      WindowSettings settings;
      settings.label = "call-" + std::to_string(round) + "-" + std::to_string(i);
      settings.url = i % 2 == 0 ? server.url("/room-" + std::to_string(round)) : "index.html";
      ASSERT_TRUE(handle.create_window(settings));
      labels.push_back(settings.label);
    }
    for (const std::string& label : labels) {
      ASSERT_TRUE(
          testing::pump_until([&] { return handle.get_webview_window(label).has_value(); }));
      testing::wait_loaded(*backend, label);
    }
    // The count sees the pages shown: one process at least for them.
    EXPECT_GE(web_processes(), 2U);
    for (const std::string& label : labels) ASSERT_TRUE(handle.get_webview_window(label)->close());
    ASSERT_TRUE(testing::pump_until([&] {
      for (const std::string& label : labels) {
        if (handle.get_webview_window(label)) return false;
      }
      return true;
    }));
  }
  // "main" alone is open: its process, and at most one made ready ahead.
  const bool ended = testing::pump_until([] { return web_processes() <= 2; });
  EXPECT_TRUE(ended) << web_processes() << " web processes with one window open";
}

// Calls a page made that still wait to be read when its window closes: each
// one's reply is released (refused), none kept after the window.
TEST(GtkWindowProcesses, CallsWaitingWhenTheWindowClosesKeepNoReply) {
  // A test that ends early breaks the promise, which releases the reader.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  GtkBackendOptions options;
  // One call in flight at a time: once the first is read, the rest wait.
  options.call_limits.in_flight_calls = 1;
  options.before_read = [holding, released](std::string_view label, std::size_t) {
    if (label != "caller" || holding->exchange(true)) return;
    (void)released.wait_for(testing::kHangBound);
  };
  GtkBackend* backend = nullptr;
  std::unique_ptr<App> app;
  start_app(std::move(options), backend, app);
  ASSERT_TRUE(app);
  testing::wait_loaded(*backend, "main");
  const AppHandle handle = app->handle();
  WindowSettings settings;
  settings.label = "caller";
  settings.url = "index.html";
  ASSERT_TRUE(handle.create_window(settings));
  ASSERT_TRUE(testing::pump_until([&] { return handle.get_webview_window("caller").has_value(); }));
  testing::wait_loaded(*backend, "caller");
  testing::evaluate(*backend, "caller",
                    "for (let i = 0; i < 8; ++i)"
                    "  window.__VK_INTERNALS__.invoke('echo', {data: i}).catch(() => {});"
                    "return true;");
  ASSERT_TRUE(testing::pump_until([&] { return holding->load() && backend->open_replies() >= 8; }));
  // The window goes from the loop before the first call's answer, posted
  // once the reader goes on, so the others are still waiting.
  ASSERT_TRUE(handle.get_webview_window("caller")->close());
  release.set_value();
  ASSERT_TRUE(testing::pump_until([&] { return !handle.get_webview_window("caller"); }));
  const bool released_all = testing::pump_until([&] { return backend->open_replies() == 0; });
  EXPECT_TRUE(released_all) << backend->open_replies() << " replies kept";
}

}  // namespace
}  // namespace vk::framework
