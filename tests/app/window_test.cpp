// The program's start routine with its real window (WebKitGTK, on the virtual
// display tests/support/xvfb_session gives each test): pages served from the
// embedded asset table under their policy, calls from a real page through the
// IPC to the router and back, call windows, permission requests and the end
// of the run when the window closes.
//
// Each test drives the page from the Ready callback by running the GLib main
// context itself until what it waits for has happened; every wait is bounded
// by a limit only a hang exceeds.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child.hpp"
#include "app/desktop/shell_services.hpp"
#include "app/run.hpp"
#include "app/window_run.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/http_test_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page.hpp"

// Last: Xlib's macros would clash with names in the headers above.
#include "support/exit_lines.hpp"
#include "support/x_client.hpp"

namespace vk::app {
namespace {

using framework::GtkBackend;
using testing::evaluate;
using testing::evaluate_until;
using testing::pump_until;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kBound = 60s;

// A permission request as the handlers left it, seen by a handler added after
// the application's own.
struct SeenRequest {
  framework::PermissionKind kind;
  std::string uri;
  framework::PermissionState state;
};

class WindowTest : public ::testing::Test {
 protected:
  // Runs the program's start routine on a real back end with fake capture
  // devices, noting every run event; `drive` runs at Ready.
  framework::RunOutcome run(testing::WindowDrive drive) {
    framework::GtkBackendOptions backend_options;
    backend_options.mock_capture_devices = true;
    backend_options.page_limits = page_limits_;
    backend_options.stream_stalled = [this](std::string_view) { ++stalled_streams_; };
    return testing::run_in_window(
        dir_.path(), std::move(drive), std::move(backend_options),
        [this](const framework::AppHandle&, const framework::RunEvent& event) {
          events_.push_back(event.kind);
        });
  }

  // Adds a handler that notes every request of that window's page.
  void watch_permissions(const framework::AppHandle& app, const std::string& label) {
    auto window = app.get_webview_window(label);
    ASSERT_TRUE(window);
    window->with_native([this](framework::NativeWebview& native) {
      native.add_permission_handler([this](framework::PermissionRequest& request) {
        seen_.push_back(SeenRequest{request.kind(), request.uri(), request.state()});
      });
    });
  }

  testing::TempDir dir_;
  framework::PageLimits page_limits_;
  int stalled_streams_ = 0;
  std::vector<framework::RunEventKind> events_;
  std::vector<SeenRequest> seen_;
};

// The number of pixels that differ from the first one, in a PNG file.
std::size_t pixels_unlike_the_first(const std::string& path, int& width, int& height) {
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  width = cairo_image_surface_get_width(image);
  height = cairo_image_surface_get_height(image);
  std::size_t differing = 0;
  if (cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && width > 0 && height > 0) {
    cairo_surface_flush(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    const auto first = *reinterpret_cast<const std::uint32_t*>(data);
    for (int y = 0; y < height; ++y) {
      const auto* row =
          reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
      for (int x = 0; x < width; ++x) differing += row[x] != first ? 1 : 0;
    }
  }
  cairo_surface_destroy(image);
  return differing;
}

const std::string kUserMedia =
    "return await navigator.mediaDevices.getUserMedia({audio: true}).then("
    "s => { s.getTracks().forEach(t => t.stop()); return 'granted'; }, e => 'refused: ' + e.name);";

TEST_F(WindowTest, ThePlaceholderPageAnswersThroughIpcAndIsPictured) {
  std::string status, base, engine_script_base, refused, media;
  std::size_t differing = 0;
  int width = 0, height = 0;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    const std::string item = "return document.querySelector('[data-cmd=\"";
    status = nlohmann::json::parse(
                 evaluate(backend, "main", item + "spatial_repository_status\"]').dataset.answer;"))
                 .get<std::string>();
    base =
        nlohmann::json::parse(evaluate(backend, "main", item + "engine_base\"]').dataset.answer;"))
            .get<std::string>();
    engine_script_base = evaluate(backend, "main", "return window.__VK_ENGINE_BASE__;");
    refused =
        nlohmann::json::parse(
            evaluate(backend, "main", item + "plugin:roomplan|start_room_scan\"]').dataset.error;"))
            .get<std::string>();

    const std::string png = (dir_ / "main.png").string();
    auto written = std::make_shared<std::optional<Expected<void, std::string>>>();
    backend.snapshot("main", png,
                     [written](Expected<void, std::string> done) { *written = std::move(done); });
    EXPECT_TRUE(pump_until([&] { return written->has_value(); }));
    if (written->has_value()) {
      EXPECT_TRUE(**written) << (**written ? "" : (*written)->error());
    }
    differing = pixels_unlike_the_first(png, width, height);

    watch_permissions(app, "main");
    media = nlohmann::json::parse(evaluate(backend, "main", kUserMedia)).get<std::string>();
    app.exit(0);
  });

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(status, R"({"state":"LOCKED"})");
  EXPECT_EQ(base, R"({"base":"in-process","port":0})");
  EXPECT_EQ(engine_script_base, R"("in-process")");
  EXPECT_EQ(refused, R"("Command plugin:roomplan|start_room_scan not allowed by ACL")");
  // The whole window, with text on it.
  EXPECT_GE(width, 1100);
  EXPECT_GE(height, 700);
  EXPECT_GT(differing, 1000U);
  EXPECT_EQ(media, "granted");
  ASSERT_EQ(seen_.size(), 1U);
  EXPECT_EQ(seen_[0].kind, framework::PermissionKind::Microphone);
  EXPECT_EQ(seen_[0].uri, "vk://localhost/index.html");
  EXPECT_EQ(seen_[0].state, framework::PermissionState::Allow);
}

TEST_F(WindowTest, CallWindowsOpenOnRequestAndRemotePagesGetNoCommand) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response(
        "200 OK", "Content-Type: text/html\r\n",
        "<!doctype html><title>remote</title><script>"
        "window.__VK_INTERNALS__.invoke('vk_paths', {}).then("
        "v => { document.body.dataset.answer = JSON.stringify(v); },"
        "e => { document.body.dataset.answer = JSON.stringify(e); });</script><body></body>");
  });
  std::string remote_answer, created, granted, media, self_close;
  bool closed = false;
  std::vector<std::string> labels_while_open, labels_after_close;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    created =
        evaluate(backend, "main",
                 "return await window.__VK_INTERNALS__.invoke('plugin:window|create', {options: "
                 "{label: 'call-1', url: '" +
                     server.url("/room") + "'}});");
    pump_until([&] { return app.get_webview_window("call-1").has_value(); });
    remote_answer = nlohmann::json::parse(
                        evaluate_until(backend, "call-1",
                                       "return document.body && document.body.dataset.answer;"))
                        .get<std::string>();
    // A remote page cannot close its window either.
    self_close =
        evaluate(backend, "call-1",
                 "return await window.__VK_INTERNALS__.invoke('plugin:window|close', {}).then("
                 "() => 'closed', e => e);");

    granted = evaluate(
        backend, "main",
        "return await window.__VK_INTERNALS__.invoke('vk_grant_call_media', {label: 'call-1'});");
    watch_permissions(app, "call-1");
    backend.load_html("call-1", "<!doctype html><title>unlisted</title>",
                      "https://unlisted.example/");
    evaluate_until(backend, "call-1", "return document.title === 'unlisted';");
    media = nlohmann::json::parse(evaluate(backend, "call-1", kUserMedia)).get<std::string>();

    // A call window showing one of the application's pages closes itself.
    (void)evaluate(backend, "main",
                   "return await window.__VK_INTERNALS__.invoke('plugin:window|create', {options: "
                   "{label: 'call-2', url: 'index.html'}});");
    pump_until([&] { return app.get_webview_window("call-2").has_value(); });
    evaluate_until(backend, "call-2",
                   "return document.body && document.body.dataset.answered === 'true';");
    labels_while_open = app.window_labels();
    // The window may be gone before the script's own answer comes back, so
    // what is awaited is the close itself.
    EXPECT_TRUE(backend.evaluate("call-2",
                                 "window.__VK_INTERNALS__.invoke('plugin:window|close', {});",
                                 [](GtkBackend::ScriptResult) {}));
    closed = pump_until([&] { return !app.get_webview_window("call-2").has_value(); });
    labels_after_close = app.window_labels();
    app.exit(0);
  });

  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(created, "null");
  EXPECT_EQ(remote_answer, R"("Command vk_paths not allowed by ACL")");
  EXPECT_EQ(self_close, R"("Command plugin:window|close not allowed by ACL")");
  EXPECT_EQ(granted, "true");
  EXPECT_EQ(media, "refused: NotAllowedError");
  ASSERT_EQ(seen_.size(), 1U);
  EXPECT_EQ(seen_[0].uri, "https://unlisted.example/");
  EXPECT_EQ(seen_[0].state, framework::PermissionState::Default);
  EXPECT_TRUE(closed);
  EXPECT_EQ(labels_while_open, (std::vector<std::string>{"call-1", "call-2", "main"}));
  EXPECT_EQ(labels_after_close, (std::vector<std::string>{"call-1", "main"}));
}

TEST_F(WindowTest, InlineScriptsRunOnlyWithTheirPagesHashOrNonce) {
  std::string served, without, with_nonce, policy_blocked;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    (void)evaluate(backend, "main",
                   "window.location.href = 'vk://localhost/studio/index.html'; return true;");
    served = evaluate_until(
        backend, "main",
        "const items = [...document.querySelectorAll('#answers li')];"
        "return items.length === 2 ? items.map(li => li.textContent).join('|') : null;");
    // Scripts added later carry no hash; only the nonce lets one run.
    const std::string add =
        "window.__ran = false; const s = document.createElement('script');"
        "s.textContent = 'window.__ran = true;';";
    without = evaluate(backend, "main", add + "document.body.append(s); return window.__ran;");
    with_nonce = evaluate(backend, "main",
                          add +
                              "s.nonce = document.querySelector('script[nonce]').nonce;"
                              "document.body.append(s); return window.__ran;");
    policy_blocked = evaluate(
        backend, "main",
        "return await new Promise(resolve => {"
        "document.addEventListener('securitypolicyviolation', e => resolve(e.effectiveDirective));"
        "const s = document.createElement('script'); s.textContent = '1';"
        "document.body.append(s); });");
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(
      served,
      R"x("inline script ran (allowed by its hash)|inline script ran (allowed by its nonce)")x");
  EXPECT_EQ(without, "false");
  EXPECT_EQ(with_nonce, "true");
  EXPECT_EQ(policy_blocked, R"("script-src-elem")");
}

// A listing larger than any one message reaches the page whole: three
// documents of 24 MiB, with characters of every UTF-8 length and quotation
// marks to escape, each at its place in the answer's array.
TEST_F(WindowTest, AListingOfLargeDocumentsArrivesWhole) {
  const fs::path charts = dir_ / "Documents" / "Velkor Orvane" / "Charts";
  fs::create_directories(charts);
  constexpr std::string_view kUnit = "a\"\u00e9\u20ac\U0001F600";
  const std::size_t units = (std::size_t{24} << 20) / kUnit.size();
  for (int i = 0; i < 3; ++i) {
    std::string text = "{\"i\":" + std::to_string(i) + ",\"t\":\"";
    text.reserve(units * kUnit.size() + 32);
    for (std::size_t n = 0; n < units; ++n) text.append(kUnit);
    text += "\"}";
    std::ofstream(charts / ("chart-" + std::to_string(i) + ".json"), std::ios::binary) << text;
  }
  std::string listed;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    listed = evaluate(backend, "main",
                      "const unit = 'a\"\\u00e9\\u20ac\\u{1F600}';"
                      "const list = await window.__VK_INTERNALS__.invoke('list_chart_files');"
                      "return list.map(text => text.length === unit.length * " +
                          std::to_string(units) +
                          " + 14 && text.startsWith('{\"i\":') && text.endsWith('\"}')"
                          "  ? [Number(text[5]), text.slice(12, -2) === unit.repeat(" +
                          std::to_string(units) + ")] : 'damaged').sort();");
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(listed, "[[0,true],[1,true],[2,true]]");
}

// A listing whose page takes nothing for the stall's length stops: the
// document it held goes back to the program's budget for listings, and the
// page's call is rejected once it asks again.
TEST_F(WindowTest, AListingWhosePageTakesNothingGivesItsBudgetBack) {
  page_limits_.stall = 300ms;
  const fs::path charts = dir_ / "Documents" / "Velkor Orvane" / "Charts";
  fs::create_directories(charts);
  for (int i = 0; i < 2; ++i) {
    std::ofstream(charts / ("chart-" + std::to_string(i) + ".json"), std::ios::binary)
        << "{\"t\":\"" << std::string(std::size_t{6} << 20, 'x') << "\"}";
  }
  std::string listed;
  bool given_back = false;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    auto* services = app.try_state<ShellServices>();
    if (services == nullptr) {
      ADD_FAILURE() << "no shell services";
      app.exit(0);
      return;
    }
    testing::hold_piece_requests(backend, "main");
    evaluate(backend, "main",
             "window.listing = window.__VK_INTERNALS__.invoke('list_chart_files')"
             "  .then(v => 'resolved', e => String(e));"
             "return true;");
    given_back = pump_until([&] { return stalled_streams_ == 1; }) &&
                 pump_until([&] { return services->listings->held() == 0; });
    testing::release_piece_requests(backend, "main");
    listed = evaluate(backend, "main", "return await window.listing;");
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(given_back);
  EXPECT_EQ(listed, "\"the answer could not be received\"");
}

TEST_F(WindowTest, ClosingTheWindowEndsTheRunThroughTheExitSequence) {
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main",
                   "return document.body && document.body.dataset.answered === 'true';");
    app.get_webview_window("main")->close();
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(outcome.restart);
  EXPECT_EQ(events_, (std::vector<framework::RunEventKind>{framework::RunEventKind::Ready,
                                                           framework::RunEventKind::ExitRequested,
                                                           framework::RunEventKind::Exit}));
  // The web engine's own processes end with the last webview (their ends are
  // collected by the main context).
  const bool ended = pump_until([] { return testing::child_pids().empty(); });
  std::string left;
  for (const pid_t pid : testing::child_pids()) {
    left += std::to_string(pid) + " " +
            testing::detail::read_proc_file("/proc/" + std::to_string(pid) + "/stat") + "\n";
  }
  EXPECT_TRUE(ended) << "left behind:\n" << left;
}

// The program as a user starts it: its picture once the page has answered,
// then SIGTERM ends it with status 0 and no process of its own left behind
// (they would come to this process, made their reaper).
TEST(WindowProgram, PicturesItsPageAndEndsWithNothingLeftBehind) {
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  testing::TempDir dir;
  const std::string png = (dir / "shot.png").string();
  std::string written;
  {
    testing::Child program(std::string(VK_BIN_DIR) + "/velkor-orvane", {},
                           {{"XDG_DATA_HOME", (dir / "data").string()},
                            {"XDG_RUNTIME_DIR", ""},
                            {"VK_SCREENSHOT", png}});
    ASSERT_TRUE(program.started());
    while (auto line = program.err().next(kBound)) {
      if (line->find("screenshot") != std::string::npos) {
        written = *line;
        break;
      }
    }
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.exit_status(kBound), 0);
  }
  EXPECT_EQ(written, "velkor-orvane: screenshot written to " + png);
  int width = 0, height = 0;
  EXPECT_GT(pixels_unlike_the_first(png, width, height), 1000U);
  EXPECT_EQ(width, 1440);
  EXPECT_TRUE(testing::wait_until(
      [] {
        int ignored = 0;
        while (::waitpid(-1, &ignored, WNOHANG) > 0) {
        }
        return testing::child_pids().empty();
      },
      kBound));
  // Later tests in this process (a repeated run) must not inherit orphans
  // that would never be reaped there.
  EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

// The program as a user starts it, ended each way the user, another X client
// or the system ends it: each run ends with its status and says why on
// standard error, once, in one line.
TEST(WindowProgram, EachWayItEndsIsSaidInOneLine) {
  const std::string closed =
      R"(Velkor Orvane is exiting (status 0): the last window ("main") was closed)";
  struct Case {
    const char* way;
    std::function<void(testing::Child&, const testing::XClient&, Window)> end;
    int status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SIGTERM",
       [](testing::Child& program, const testing::XClient&, Window) {
         ASSERT_TRUE(program.signal(SIGTERM));
       },
       0, testing::signal_exit_line("SIGTERM")},
      {"the close button",
       [](testing::Child&, const testing::XClient& x, Window main) { x.ask_to_close(main); }, 0,
       closed},
      {"its X window destroyed by another client",
       [](testing::Child&, const testing::XClient& x, Window main) { x.destroy(main); }, 0, closed},
      // The toolkit ends the process at once; the line is all there is.
      {"its connection to the display cut",
       [](testing::Child&, const testing::XClient& x, Window main) { x.kill_its_client(main); }, 1,
       "Velkor Orvane is exiting (status 1): the connection to the display was lost"},
  };
  const testing::XClient x;
  ASSERT_TRUE(x.open());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.way);
    testing::TempDir dir;
    testing::Child program(std::string(VK_BIN_DIR) + "/velkor-orvane", {},
                           {{"XDG_DATA_HOME", (dir / "data").string()}, {"XDG_RUNTIME_DIR", ""}});
    ASSERT_TRUE(program.started());
    Window main = None;
    ASSERT_TRUE(
        testing::wait_until([&] { return (main = x.find("Velkor Orvane")) != None; }, kBound));
    c.end(program, x, main);
    EXPECT_EQ(program.exit_status(kBound), c.status);
    const auto err = program.err().rest(kBound);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(testing::exit_lines(*err), std::vector<std::string>{c.line}) << *err;
  }
}

}  // namespace
}  // namespace vk::app
