// The web engine's processes of real WebKitGTK windows (on the virtual
// display tests/support/xvfb_session gives the program): a closed window's
// page leaves no process running, however many windows were opened and
// closed, pages of the application's origin and of another alike, and
// whatever the page was doing when its window closed.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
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

// "main", showing an app page, loaded; every command is refused.
void start_app(GtkBackendOptions options, GtkBackend*& backend, std::unique_ptr<App>& app) {
  start_gtk_test_app(
      {WindowSettings{}}, std::move(options),
      [](std::string_view) {
        return AssetResponse{200, "text/html; charset=utf-8",
                             "<!doctype html><title>app</title><body>app</body>", std::nullopt};
      },
      [](Invocation&, const nlohmann::json&) { return false; }, backend, app);
  if (app) testing::wait_loaded(*backend, "main");
}

// A page of another origin, for every request.
std::string remote_page(const testing::ReceivedRequest&) {
  return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                "<!doctype html><title>remote</title>");
}

// Closes these windows and returns once they have gone.
void close_windows(const AppHandle& handle, const std::vector<std::string>& labels) {
  for (const std::string& label : labels) ASSERT_TRUE(handle.get_webview_window(label)->close());
  ASSERT_TRUE(testing::pump_until([&] {
    for (const std::string& label : labels) {
      if (handle.get_webview_window(label)) return false;
    }
    return true;
  }));
}

TEST(GtkWindowProcesses, AClosedWindowLeavesNoWebProcessRunning) {
  testing::HttpTestServer server(remote_page);
  GtkBackend* backend = nullptr;
  std::unique_ptr<App> app;
  start_app(GtkBackendOptions{}, backend, app);
  ASSERT_TRUE(app);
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
    close_windows(handle, labels);
  }
  // "main" alone is open: its process, and at most one made ready ahead.
  const bool ended = testing::pump_until([] { return web_processes() <= 2; });
  EXPECT_TRUE(ended) << web_processes() << " web processes with one window open";
}

// What this program and the processes it starts from now on write to
// standard error (the web engine's processes inherit it), kept in a file
// while it lives and shown when it goes.
class ErrorOutput {
 public:
  ErrorOutput() : file_(std::tmpfile()) {
    if (file_ == nullptr) return;
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    (void)::dup2(::fileno(file_), STDERR_FILENO);
  }
  ~ErrorOutput() {
    if (file_ == nullptr) return;
    const std::string kept = text();
    std::fflush(stderr);
    (void)::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::fclose(file_);
    std::fputs(kept.c_str(), stderr);
  }
  ErrorOutput(const ErrorOutput&) = delete;
  ErrorOutput& operator=(const ErrorOutput&) = delete;

  // Everything written so far.
  [[nodiscard]] std::string text() const {
    if (file_ == nullptr) return {};
    std::fflush(stderr);
    std::ifstream in("/proc/self/fd/" + std::to_string(::fileno(file_)));
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::FILE* file_;
  int saved_ = -1;
};

// The lines in which a web process reported an error of its own: it then
// ends itself (aborts), as it does when its page was closed while it did
// not listen.
std::string web_process_errors(const std::string& output) {
  std::istringstream lines(output);
  std::string line;
  std::string errors;
  while (std::getline(lines, line)) {
    if (line.find("WebKitWebProcess") != std::string::npos &&
        line.find("ERROR") != std::string::npos) {
      errors += line + "\n";
    }
  }
  return errors;
}

// How a window's page is when the window closes.
struct PageAtClose {
  const char* name;
  // Where the window opens: a page of another origin, or the app's page.
  bool opens_remote;
  // The page goes on to a page of another origin (another web process)
  // before the script.
  bool moves_remote;
  // Run in the page once it has loaded, never returning (statements); none:
  // the window closes before its page has loaded.
  const char* script;
};

const PageAtClose kPagesAtClose[] = {
    // Its call is answered, and an event sent, while it is busy.
    {"AppPageBusyWithACallOut", false, false,
     "window.__VK_INTERNALS__.invoke('echo', {data: 1}).catch(() => {}); for (;;) {}"},
    {"RemotePageBusy", true, false, "for (;;) {}"},
    {"PageBusyAfterMovingToAnotherOrigin", false, true, "for (;;) {}"},
    {"AppPageWaitingOnAnAlert", false, false, "alert('open');"},
    // An app page: a remote load cut short may leave the web engine's
    // connection open, idle, to the test's one-at-a-time server.
    {"PageNotYetLoaded", false, false, nullptr},
};

void PrintTo(const PageAtClose& page, std::ostream* out) { *out << page.name; }

class GtkWindowProcessesAtClose : public ::testing::TestWithParam<PageAtClose> {};

// The webview in the window titled `title`, watched: `finalized` counts up
// when it is finalized (a reference kept by anyone would keep its page).
void watch_view(std::string_view title, std::size_t& finalized) {
  GList* windows = gtk_window_list_toplevels();
  std::size_t found = 0;
  for (GList* at = windows; at != nullptr; at = at->next) {
    const char* named = gtk_window_get_title(GTK_WINDOW(at->data));
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(at->data));
    if (named == nullptr || title != named || child == nullptr || !WEBKIT_IS_WEB_VIEW(child)) {
      continue;
    }
    g_object_weak_ref(
        G_OBJECT(child), [](gpointer count, GObject*) { ++*static_cast<std::size_t*>(count); },
        &finalized);
    ++found;
  }
  g_list_free(windows);
  EXPECT_EQ(found, 1U) << title;
}

TEST_P(GtkWindowProcessesAtClose, TheClosedWindowsPageLeavesNoProcessNorView) {
  const PageAtClose& page = GetParam();
  testing::HttpTestServer server(remote_page);
  // Before the application, whose end finalizes any view still kept.
  std::size_t finalized = 0;
  GtkBackend* backend = nullptr;
  std::unique_ptr<App> app;
  start_app(GtkBackendOptions{}, backend, app);
  ASSERT_TRUE(app);
  const AppHandle handle = app->handle();
  // Before the windows, whose processes write to it.
  const ErrorOutput output;
  const std::vector<std::string> labels{"call-0", "call-1"};
  for (const std::string& label : labels) {
    WindowSettings settings;
    settings.label = label;
    settings.title = label;
    settings.url = page.opens_remote ? server.url("/" + label) : "index.html";
    ASSERT_TRUE(handle.create_window(settings));
    ASSERT_TRUE(testing::pump_until([&] { return handle.get_webview_window(label).has_value(); }));
    watch_view(label, finalized);
  }
  for (const std::string& label : labels) {
    if (page.script == nullptr) break;
    testing::wait_loaded(*backend, label);
    if (page.moves_remote) {
      ASSERT_TRUE(backend->load_uri(label, server.url("/moved")));
      EXPECT_EQ(testing::evaluate_until(*backend, label,
                                        "return location.pathname === '/moved' &&"
                                        "  document.readyState === 'complete';"),
                "true");
    }
    // Never answered: the page tells the server it has begun first.
    const std::string begun = "/begun-" + label;
    ASSERT_TRUE(backend->evaluate(
        label, "navigator.sendBeacon('" + server.url(begun) + "');" + page.script, [](auto) {}));
    ASSERT_TRUE(testing::pump_until([&] {
      for (const auto& request : server.requests()) {
        if (request.target == begun) return true;
      }
      return false;
    }));
    (void)handle.emit_to(label, "news", "{}");
  }
  close_windows(handle, labels);
  // "main" alone is open: its process, and at most one made ready ahead.
  const bool ended = testing::pump_until([] { return web_processes() <= 2; });
  EXPECT_TRUE(ended) << web_processes() << " web processes with one window open";
  const bool gone = testing::pump_until([&] { return finalized == labels.size(); });
  EXPECT_TRUE(gone) << finalized << " of " << labels.size() << " closed views finalized";
  // Ended by the window, not left to end itself (a crash, and a while).
  EXPECT_EQ(web_process_errors(output.text()), "");
}

INSTANTIATE_TEST_SUITE_P(Pages, GtkWindowProcessesAtClose, ::testing::ValuesIn(kPagesAtClose),
                         [](const ::testing::TestParamInfo<PageAtClose>& info) {
                           return std::string(info.param.name);
                         });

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
