// The program's real window (WebKitGTK, on the virtual display
// tests/support/xvfb_session gives each test) and what the shell sends into
// its pages: events (emit, emit_to, the WhatsApp bridge's), the engine base
// script. A page of another origin, reached by a plain link in "main" or shown
// in a call window, gets none of it; an app page shown again in the same
// window gets all of it, the engine base from its first moment, a reload
// included. No other spelling of the application's origin is an app page.
// Also the program on a display that cannot be opened.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/child.hpp"
#include "app/run.hpp"
#include "app/window_run.hpp"
#include "engine/base_publication.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/ipc.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page.hpp"
#include "whatsapp/app_bridge_host.hpp"
#include "whatsapp/event_emission.hpp"

namespace vk::app {
namespace {

using framework::GtkBackend;
using testing::evaluate;
using testing::evaluate_until;
using testing::pump_until;
using testing::settle;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;

constexpr std::string_view kAppAnswered =
    "return document.readyState === 'complete' && document.body &&"
    " document.body.dataset.answered === 'true';";

// What a page records of the shell: the events it listened for, and the
// engine base as it stands.
constexpr std::string_view kListen =
    "window.got = [];"
    "for (const name of ['ping', 'vk://whatsapp-event'])"
    "  window.__VK_INTERNALS__.listen(name, e => window.got.push([name, e.payload]));";
constexpr std::string_view kRecord =
    "return [window.got, window.__VK_ENGINE_BASE__ === undefined ? null : "
    "window.__VK_ENGINE_BASE__];";

// Everything the shell sends into pages: broadcast, to each window, the
// WhatsApp bridge's event (to "main", numbered `engine_port` to tell the
// rounds apart) and the engine base script (to "main").
void send_everything(const framework::AppHandle& app, std::uint16_t engine_port) {
  EXPECT_TRUE(app.emit("ping", R"("all")"));
  EXPECT_TRUE(app.emit_to("main", "ping", R"("main")"));
  EXPECT_TRUE(app.emit_to("call-1", "ping", R"("call")"));
  EXPECT_TRUE(whatsapp::emit_whatsapp_event(whatsapp::AppBridgeHost(app), 1, engine_port,
                                            R"({"type":"message","body":"private"})"));
  auto main = app.get_webview_window("main");
  ASSERT_TRUE(main);
  EXPECT_TRUE(engine::eval_in_webview(*main, engine::engine_base_script(engine_port)));
  settle(app);
}

class WindowTrustTest : public ::testing::Test {
 protected:
  framework::RunOutcome run(testing::WindowDrive drive) {
    return testing::run_in_window(dir_.path(), std::move(drive));
  }

  testing::TempDir dir_;
};

TEST_F(WindowTrustTest, RemotePagesGetNothingOfTheShellAndAppPagesShownAgainDo) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                  "<!doctype html><title>remote</title><body><script>" +
                                      std::string(kListen) + "</script></body>");
  });
  std::string remote_main, remote_call, app_main_at_load, app_main, app_call;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main", std::string(kAppAnswered));
    (void)evaluate(backend, "main",
                   "return await window.__VK_INTERNALS__.invoke('plugin:window|create', {options: "
                   "{label: 'call-1', url: '" +
                       server.url("/room") + "'}});");
    ASSERT_TRUE(pump_until([&] { return app.get_webview_window("call-1").has_value(); }));
    evaluate_until(backend, "call-1",
                   "return document.readyState === 'complete' && document.title === 'remote';");
    // A plain link takes "main" to the remote page.
    (void)evaluate(backend, "main",
                   "const a = document.createElement('a'); a.href = '" + server.url("/linked") +
                       "'; document.body.append(a); a.click(); return true;");
    evaluate_until(backend, "main",
                   "return document.readyState === 'complete' && document.title === 'remote';");

    send_everything(app, 4321);
    remote_main = evaluate(backend, "main", std::string(kRecord));
    remote_call = evaluate(backend, "call-1", std::string(kRecord));

    // The same windows showing an app page again.
    ASSERT_TRUE(backend.load_uri("main", "vk://localhost/index.html"));
    ASSERT_TRUE(backend.load_uri("call-1", "vk://localhost/index.html"));
    evaluate_until(backend, "main", std::string(kAppAnswered));
    evaluate_until(backend, "call-1", std::string(kAppAnswered));
    app_main_at_load = evaluate(backend, "main", "return window.__VK_ENGINE_BASE__;");
    // Replaced by the next engine script that reaches the page.
    (void)evaluate(backend, "main",
                   std::string(kListen) + "window.__VK_ENGINE_BASE__ = 'page'; return true;");
    (void)evaluate(backend, "call-1", std::string(kListen) + "return true;");
    send_everything(app, 4322);
    app_main = evaluate(backend, "main", std::string(kRecord));
    app_call = evaluate(backend, "call-1", std::string(kRecord));
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_EQ(remote_main, "[[],null]");
  EXPECT_EQ(remote_call, "[[],null]");
  // The base at load is the one last sent while the remote page showed (or
  // the engine supervisor's "in-process", should its relaunch publish one in
  // between).
  EXPECT_TRUE(app_main_at_load == R"("https://127.0.0.1:4321")" ||
              app_main_at_load == R"("in-process")")
      << app_main_at_load;
  const auto main_record = nlohmann::json::parse(app_main);
  EXPECT_EQ(main_record[0], nlohmann::json::parse(R"([
    ["ping", "all"], ["ping", "main"],
    ["vk://whatsapp-event",
     {"bridgeGeneration": 1, "eventSequence": 4322,
      "event": {"type": "message", "body": "private"}}]])"));
  EXPECT_TRUE(main_record[1] == "https://127.0.0.1:4322" || main_record[1] == "in-process")
      << app_main;
  EXPECT_EQ(nlohmann::json::parse(app_call),
            nlohmann::json::parse(R"([[["ping", "all"], ["ping", "call"]], null])"));
}

// A window taken to any other spelling of the application's origin shows no
// app page there: the scheme refuses it, and the page in its place gets
// neither the engine base nor the application's commands.
TEST_F(WindowTrustTest, NoOtherSpellingOfTheAppOriginIsAnAppPage) {
  const std::vector<std::string> spellings = {"vk:index.html",
                                              "vk:/index.html",
                                              "vk:///index.html",
                                              "vk://LOCALHOST/index.html",
                                              "vk://other/index.html",
                                              "vk://localhost:9/index.html",
                                              "vk://me@localhost/index.html"};
  std::vector<std::string> records;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    for (const std::string& url : spellings) {
      // From an app page each time, so the wait below sees the new page.
      ASSERT_TRUE(backend.load_uri("main", "vk://localhost/index.html"));
      evaluate_until(backend, "main", std::string(kAppAnswered));
      ASSERT_TRUE(backend.load_uri("main", url));
      evaluate_until(backend, "main",
                     "return document.readyState === 'complete' &&"
                     " !location.href.startsWith('vk://localhost/');");
      records.push_back(evaluate(backend, "main",
                                 "let call;"
                                 "try { call = await window.__VK_INTERNALS__.invoke('vk_paths'); }"
                                 "catch (e) { call = e; }"
                                 "return [typeof window.__VK_ENGINE_BASE__, document.body && "
                                 "document.body.dataset.answered === 'true', call];"));
    }
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(records.size(), spellings.size());
  for (std::size_t i = 0; i < spellings.size(); ++i) {
    EXPECT_EQ(records[i], R"(["undefined",false,"Command vk_paths not allowed by ACL"])")
        << spellings[i];
  }
}

// A call too large to be worth reading costs the main loop nothing by its
// size, from a page of another origin and from an app page alike: a name of
// 60 MiB, longer than any command's, is refused where the call is read, and
// 40 MiB of small values (20 Mi zeros, a tree of as many nodes) are refused
// by the access table or the router and freed off the main thread. Each gets
// a short text that quotes the name only in part, and the page's next call
// is answered. The longest gap of the main loop while each call went is
// reported (the goal, 50 ms, lives with the benchmarks), not judged.
TEST_F(WindowTrustTest, ACallTooLargeToReadGetsAShortRefusal) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                  "<!doctype html><title>remote</title>");
  });
  const std::string quoted_long =
      "x" + std::string(framework::kMaxCommandNameBytes - 1, 'x') + "\xE2\x80\xA6";
  constexpr std::string_view kLongName = "'x'.repeat(60 * 1048576)";
  constexpr std::string_view kSmallValues = "{values: new Array(20 * 1048576).fill(0)}";
  const std::string remote_next = R"("Command vk_paths not allowed by ACL")";
  struct Case {
    const char* name;
    bool remote;
    std::string call;  // the arguments of invoke
    std::string refusal;
    std::string next;  // the answer to the page's next call
  } cases[] = {
      {"remote long name", true, std::string(kLongName) + ", {}",
       "Command " + quoted_long + " not allowed by ACL", remote_next},
      {"remote small values", true, "'vk_paths', " + std::string(kSmallValues),
       "Command vk_paths not allowed by ACL", remote_next},
      {"app long name", false, std::string(kLongName) + ", {}",
       "Command " + quoted_long + " not found", R"("string")"},
      {"app small values", false, "'no_such_command', " + std::string(kSmallValues),
       "Command no_such_command not found", R"("string")"},
  };
  struct Seen {
    std::string answer;
    std::string next;
    long longest_gap_ms = 0;
  };
  std::vector<Seen> seen;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    for (const Case& c : cases) {
      // The page before is marked, so a page of the same address is not
      // taken for the new one: a call made in a page being replaced is
      // dropped with it.
      (void)evaluate(backend, "main", "window.replaced = true; return true;");
      if (c.remote) {
        ASSERT_TRUE(backend.load_uri("main", server.url("/remote")));
        evaluate_until(backend, "main",
                       "return !window.replaced && document.readyState === 'complete' &&"
                       " document.title === 'remote';");
      } else {
        ASSERT_TRUE(backend.load_uri("main", "vk://localhost/index.html"));
        evaluate_until(backend, "main",
                       "if (window.replaced) return false;" + std::string(kAppAnswered));
      }
      Seen one;
      testing::MainLoopGaps gaps;
      one.answer = evaluate(backend, "main",
                            "try { await window.__VK_INTERNALS__.invoke(" + c.call +
                                "); return 'answered'; } catch (e) { return e; }");
      one.longest_gap_ms = gaps.longest_ms();
      one.next = evaluate(backend, "main",
                          "try { return typeof (await window.__VK_INTERNALS__.invoke("
                          "'vk_paths')).root; } catch (e) { return e; }");
      seen.push_back(std::move(one));
    }
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].answer, nlohmann::json(cases[i].refusal).dump());
    EXPECT_EQ(seen[i].next, cases[i].next);
    std::string property = std::string(cases[i].name) + " longest_gap_ms";
    std::replace(property.begin(), property.end(), ' ', '_');
    ::testing::Test::RecordProperty(property, std::to_string(seen[i].longest_gap_ms));
  }
}

TEST_F(WindowTrustTest, TheEngineBaseSurvivesAReloadAndNoTokenIsSet) {
  std::string before, after;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main", std::string(kAppAnswered));
    before = evaluate(backend, "main", "return window.__VK_ENGINE_BASE__;");
    (void)evaluate(backend, "main",
                   "window.__VK_ENGINE_TOKEN__ = 'left over'; document.body.dataset.old = 'yes';"
                   "setTimeout(() => location.reload(), 0); return true;");
    evaluate_until(backend, "main",
                   std::string("if (document.body && document.body.dataset.old) return false;") +
                       std::string(kAppAnswered));
    after = evaluate(backend, "main",
                     "return [window.__VK_ENGINE_BASE__, typeof window.__VK_ENGINE_TOKEN__,"
                     " performance.getEntriesByType('navigation')[0].type];");
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_NE(before, "null");
  EXPECT_EQ(after, "[" + before + R"(,"undefined","reload"])");
}

// The program as a user starts it with a display that cannot be opened: it
// names the display, says that the picture asked for is not taken, and runs
// headless until SIGTERM ends it.
TEST(WindowProgram, NamesADisplayItCannotOpenAndIgnoresTheScreenshotAloud) {
  testing::TempDir dir;
  std::string display_line, screenshot_line;
  {
    testing::Child program(std::string(VK_BIN_DIR) + "/velkor-orvane", {},
                           {{"DISPLAY", ":65000"},
                            {"WAYLAND_DISPLAY", ""},
                            {"XDG_DATA_HOME", (dir / "data").string()},
                            {"XDG_RUNTIME_DIR", ""},
                            {"VK_SCREENSHOT", (dir / "shot.png").string()}});
    ASSERT_TRUE(program.started());
    while (auto line = program.err().next(kBound)) {
      if (line->find("display") != std::string::npos) display_line = *line;
      if (line->find("VK_SCREENSHOT") != std::string::npos) screenshot_line = *line;
      if (!display_line.empty() && !screenshot_line.empty()) break;
    }
    ASSERT_TRUE(program.signal(SIGTERM));
    EXPECT_EQ(program.exit_status(kBound), 0);
  }
  EXPECT_EQ(display_line, "velkor-orvane: cannot open display :65000; running headless");
  EXPECT_EQ(screenshot_line, "velkor-orvane: VK_SCREENSHOT ignored: there is no window");
}

}  // namespace
}  // namespace vk::app
