// The WebKitGTK back end's trust boundary in a real window (on the virtual
// display tests/support/xvfb_session gives each test): the responses of the
// application's scheme with their Content-Type headers, no app page in any
// frame, no other spelling of the application's origin and no subresource for
// a page of another origin served, a scripted SVG held to its policy, scripts
// held for a page that turns out to be of another origin, and the window's
// icon. The application's pages here
// are the test's own small asset set.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/gated_stream.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk_test_app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "framework/invocation.hpp"
#include "framework/plugins/single_instance_plugin.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/later_start.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/window_page.hpp"

namespace vk::framework {
namespace {

// A module exporting `answer`, a function returning 42.
constexpr char kAnswerModuleBytes[] =
    "\x00\x61\x73\x6d\x01\x00\x00\x00"                  // magic, version
    "\x01\x05\x01\x60\x00\x01\x7f"                      // type: () -> i32
    "\x03\x02\x01\x00"                                  // function 0 of type 0
    "\x07\x0a\x01\x06\x61\x6e\x73\x77\x65\x72\x00\x00"  // export "answer"
    "\x0a\x06\x01\x04\x00\x41\x2a\x0b";                 // body: i32.const 42
const std::string kAnswerModule(kAnswerModuleBytes, sizeof kAnswerModuleBytes - 1);

struct Asset {
  std::string type;
  std::string body;
  std::optional<std::string> policy = std::nullopt;
};

// Every spelling of an app page's URL a framing page might try; only the
// first and the upper-case scheme (which URL parsing lowers) are of the
// application's origin. Each names its own file
// ("framed-<i>.html"), so the test sees which requests reached the assets.
const std::vector<std::string> kFrameSpellings = {"vk://localhost/framed-0.html",
                                                  "vk:framed-1.html",
                                                  "vk:/framed-2.html",
                                                  "vk:///framed-3.html",
                                                  "VK://localhost/framed-4.html",
                                                  "vk://LOCALHOST/framed-5.html",
                                                  "vk://other/framed-6.html",
                                                  "vk://localhost:7/framed-7.html",
                                                  "vk://me@localhost/framed-8.html"};

// A page framing every spelling, and the app page once more in a sandboxed
// frame, an object and an embed; it records the messages its frames send.
std::string framing_page(std::string_view title) {
  std::string page =
      "<!doctype html><title>" + std::string(title) +
      "</title><body><script>window.messages = [];"
      "window.addEventListener('message', e => window.messages.push(String(e.data)));"
      "</script>";
  for (const std::string& url : kFrameSpellings) page += "<iframe src=\"" + url + "\"></iframe>";
  const std::string& app = kFrameSpellings.front();
  page += "<iframe sandbox=\"allow-scripts allow-same-origin\" src=\"" + app + "\"></iframe>";
  page += "<object type=\"text/html\" data=\"" + app + "\"></object>";
  page += "<embed type=\"text/html\" src=\"" + app + "\">";
  return page + "</body>";
}

const std::string kFramedPage =
    "<!doctype html><title>framed</title><script>"
    "top.postMessage('app content shown at ' + location.href, '*');</script>"
    "<body>app content</body>";

const std::string kScriptedSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>"
    "document.documentElement.setAttribute('data-ran', 'yes');</script></svg>";

// The test's asset folder: path (without the leading slash) to asset.
const std::map<std::string, Asset, std::less<>> kAssets = {
    {"index.html",
     {"text/html; charset=utf-8", "<!doctype html><title>app</title><body>app</body>"}},
    {"app.js", {"text/javascript; charset=utf-8", "window.appScript = true;"}},
    {"notes.txt", {"text/plain", "plain"}},
    {"answer.wasm", {"application/wasm", kAnswerModule}},
    {"style.css", {"text/css; charset=utf-8", "body { color: red; }"}},
    {"framing.html", {"text/html; charset=utf-8", framing_page("framing")}},
    {"srcdoc.html",
     {"text/html; charset=utf-8",
      "<!doctype html><title>srcdoc</title><body><script>window.messages = [];"
      "window.addEventListener('message', e => window.messages.push(String(e.data)));</script>"
      "<iframe srcdoc=\"<script src=&quot;app.js&quot;></script><script>"
      "parent.postMessage(&quot;inline ran&quot;, &quot;*&quot;)</script><p>framed</p>\">"
      "</iframe></body>"}},
    {"policed.svg", {"image/svg+xml", kScriptedSvg, "default-src 'none'; script-src 'self'"}},
    {"unpoliced.svg", {"image/svg+xml", kScriptedSvg}},
};

// Characters of one, two and four bytes in UTF-8 (the last two in UTF-16), so
// that a text cut anywhere but between characters reads differently.
constexpr std::string_view kUnit = "a\u00e9\U0001F600";
constexpr std::string_view kUnitInPage = "'a\\u00e9\\u{1F600}'";
// As many units as make 64 MiB.
constexpr std::size_t kLargeUnits = (std::size_t{64} << 20) / kUnit.size();

// kUnit `count` times, as a JSON string.
std::string units_json(std::size_t count) {
  std::string text = "\"";
  text.reserve(count * kUnit.size() + 2);
  for (std::size_t i = 0; i < count; ++i) text.append(kUnit);
  text += '"';
  return text;
}

class GtkWindowTest : public ::testing::Test {
 protected:
  ~GtkWindowTest() override {
    for (auto& gate : gates_) gate->release.set_value();
    for (std::thread& thread : streams_) testing::join_within(thread, "a streamed answer");
  }

  // Builds the application on a real back end with these windows, and starts
  // it (the windows exist afterwards).
  void start(std::vector<WindowSettings> windows, GtkBackendOptions options = {}) {
    // "text" answers kUnit `units` times, as a JSON string; "held" is
    // answered by the test (held_); "stream" streams 8 MiB once its gate
    // (gates_) is released.
    auto command = [this](Invocation& invocation, const nlohmann::json& args) {
      if (invocation.command() == "text") {
        std::move(invocation.responder()).resolve(units_json(args.at("units").get<std::size_t>()));
        return true;
      }
      if (invocation.command() == "held") {
        held_.push_back(std::move(invocation.responder()));
        return true;
      }
      if (invocation.command() == "stream") {
        auto gate = std::make_shared<StreamGate>();
        gates_.push_back(gate);
        stream_from_a_thread(streams_, gate, std::move(invocation.responder()));
        return true;
      }
      return false;
    };
    auto assets = [this](std::string_view url_path) {
      std::string_view path = url_path;
      if (!path.empty() && path.front() == '/') path.remove_prefix(1);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requested_.emplace_back(path);
      }
      if (path.starts_with("framed-") || path.empty()) {
        return AssetResponse{200, "text/html; charset=utf-8", kFramedPage, std::nullopt};
      }
      auto found = kAssets.find(path);
      if (found == kAssets.end()) return AssetResponse{404, "text/plain", "missing", std::nullopt};
      return AssetResponse{200, found->second.type, found->second.body, found->second.policy};
    };
    start_gtk_test_app(std::move(windows), std::move(options), std::move(assets),
                       std::move(command), backend_, app_);
  }

  // The page helpers (support/window_page.hpp) on this test's back end and
  // application.
  std::string evaluate(std::string_view label, const std::string& body) {
    return testing::evaluate(*backend_, label, body);
  }
  std::string evaluate_until(std::string_view label, const std::string& body) {
    return testing::evaluate_until(*backend_, label, body);
  }
  void wait_loaded(std::string_view label) { testing::wait_loaded(*backend_, label); }
  void settle() { testing::settle(app_->handle()); }

  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }

  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  std::mutex mutex_;
  std::vector<std::string> requested_;
  std::vector<Responder> held_;
  std::vector<std::shared_ptr<StreamGate>> gates_;
  std::vector<std::thread> streams_;
};

TEST_F(GtkWindowTest, ResponsesCarryTheirContentTypeAndAModuleCompilesWhileStreamed) {
  start({WindowSettings{}});
  wait_loaded("main");
  const std::string types = evaluate(
      "main",
      "const out = {};"
      "for (const path of ['index.html', 'app.js', 'notes.txt', 'answer.wasm', 'missing.css']) {"
      "  const response = await fetch(path);"
      "  const blob = await response.clone().blob();"
      "  out[path] = [response.status, response.headers.get('content-type'),"
      "              blob.type.split(';')[0]];"
      "}"
      "return out;");
  EXPECT_EQ(nlohmann::json::parse(types), nlohmann::json::parse(R"({
    "index.html": [200, "text/html; charset=utf-8", "text/html"],
    "app.js": [200, "text/javascript; charset=utf-8", "text/javascript"],
    "notes.txt": [200, "text/plain; charset=utf-8", "text/plain"],
    "answer.wasm": [200, "application/wasm", "application/wasm"],
    "missing.css": [404, "text/plain; charset=utf-8", "text/plain"]
  })"));
  const std::string streamed =
      evaluate("main",
               "const { instance } = await WebAssembly.instantiateStreaming(fetch('answer.wasm'));"
               "return instance.exports.answer();");
  EXPECT_EQ(streamed, "42");
}

// No app page shows in a frame, whoever frames it and however its URL is
// spelled: the other spellings never reach the assets, and the app's own
// origin stops loading in the frame before any of it runs.
TEST_F(GtkWindowTest, NoSpellingOfAnAppPageShowsInAFrame) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n", framing_page("remote"));
  });
  WindowSettings app_page;
  app_page.url = "framing.html";
  WindowSettings remote;
  remote.label = "remote";
  remote.url = server.url("/framing");
  start({app_page, remote});
  // A page's load has ended once its frames' have.
  wait_loaded("main");
  wait_loaded("remote");

  const std::string shown =
      "await new Promise(r => setTimeout(r, 200));"
      "const texts = [...document.querySelectorAll('iframe, object, embed')].map(f => {"
      "  let d = null; try { d = f.contentDocument || (f.getSVGDocument && f.getSVGDocument()); }"
      "  catch (e) {}"
      "  return d && d.body ? d.body.textContent : '';"
      "});"
      "return [document.title, window.messages, texts.filter(t => t !== '')];";
  EXPECT_EQ(evaluate("main", shown), R"(["framing",[],[]])");
  EXPECT_EQ(evaluate("remote", shown), R"(["remote",[],[]])");
  for (const std::string& path : requested()) {
    EXPECT_TRUE(!path.starts_with("framed-") || path == "framed-0.html" || path == "framed-4.html")
        << path;
  }
}

// A page of another origin gets no app script, style or image, while the
// app's own page gets each.
TEST_F(GtkWindowTest, APageOfAnotherOriginGetsNoAppSubresource) {
  const std::string includes =
      "<script>window.settled = [];</script>"
      "<script src=\"vk://localhost/app.js\" onload=\"settled.push('script')\""
      " onerror=\"settled.push('script')\"></script>"
      "<link rel=\"stylesheet\" href=\"vk://localhost/style.css\""
      " onload=\"settled.push('style')\" onerror=\"settled.push('style')\">"
      "<img src=\"vk://localhost/unpoliced.svg\" onload=\"settled.push('image')\""
      " onerror=\"settled.push('image')\">";
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                  "<!doctype html><title>remote</title><body>" + includes);
  });
  WindowSettings remote;
  remote.label = "remote";
  remote.url = server.url("/page");
  start({WindowSettings{}, remote});
  wait_loaded("main");
  wait_loaded("remote");
  const std::string settled =
      "for (let i = 0; i < 600 && window.settled.length < 3; ++i)"
      "  await new Promise(r => setTimeout(r, 50));"
      "return [window.appScript === true, getComputedStyle(document.body).color,"
      "        window.settled.length];";
  EXPECT_EQ(evaluate("remote", settled), R"x([false,"rgb(0, 0, 0)",3])x");
  for (const std::string& path : requested()) {
    EXPECT_TRUE(path != "app.js" && path != "style.css" && path != "unpoliced.svg") << path;
  }

  evaluate("main",
           "const s = document.createElement('script'); s.src = 'app.js';"
           "await new Promise(r => { s.onload = s.onerror = r; document.head.append(s); });"
           "const l = document.createElement('link'); l.rel = 'stylesheet';"
           "l.href = 'style.css';"
           "await new Promise(r => { l.onload = l.onerror = r; document.head.append(l); });"
           "return true;");
  EXPECT_EQ(evaluate("main",
                     "return [window.appScript === true,"
                     " getComputedStyle(document.body).color];"),
            R"x([true,"rgb(255, 0, 0)"])x");
}

// An SVG document runs its inline script unless a policy it is served with
// refuses it; the back end sends the policy given with any document.
TEST_F(GtkWindowTest, AnSvgServedWithThePolicyRunsNoInlineScript) {
  start({WindowSettings{}});
  wait_loaded("main");
  std::vector<std::string> ran;
  for (const char* name : {"policed.svg", "unpoliced.svg"}) {
    ASSERT_TRUE(backend_->load_uri("main", std::string("vk://localhost/") + name));
    evaluate_until("main", std::string("return document.readyState === 'complete' &&"
                                       " location.pathname === '/") +
                               name + "';");
    ran.push_back(evaluate("main", "return document.documentElement.getAttribute('data-ran');"));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"null", R"("yes")"}));
}

TEST_F(GtkWindowTest, ScriptsAndEventsHeldForAPageOfAnotherOriginAreDropped) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response(
        "200 OK", "Content-Type: text/html\r\n",
        "<!doctype html><title>remote</title><body><script>"
        "window.got = [];"
        "window.__VK_INTERNALS__.listen('ping', e => window.got.push(e.payload));"
        "</script></body>");
  });
  start({WindowSettings{}});
  wait_loaded("main");
  AppHandle app = app_->handle();
  // Queued before the window's first page commits: held, then dropped.
  WindowSettings call;
  call.label = "call-1";
  call.url = server.url("/room");
  ASSERT_TRUE(app.create_window(call));
  settle();
  ASSERT_TRUE(app.get_webview_window("call-1"));
  EXPECT_TRUE(app.get_webview_window("call-1")->eval("window.touched = true;"));
  EXPECT_TRUE(app.get_webview_window("call-1")->set_load_script("window.loaded = true;"));
  EXPECT_TRUE(app.emit_to("call-1", "ping", "1"));
  settle();
  wait_loaded("call-1");
  // Once it shows, nothing new reaches it either.
  EXPECT_TRUE(app.emit("ping", "2"));
  EXPECT_TRUE(app.get_webview_window("call-1")->eval("window.touched = true;"));
  settle();
  EXPECT_EQ(
      evaluate("call-1",
               "return [document.title, window.got, 'touched' in window, 'loaded' in window];"),
      R"(["remote",[],false,false])");

  // The same window showing an app page gets them, the load script at load.
  ASSERT_TRUE(backend_->load_uri("call-1", "vk://localhost/index.html"));
  evaluate_until("call-1",
                 "return document.readyState === 'complete' && document.title === 'app';");
  evaluate(
      "call-1",
      "window.got = []; window.__VK_INTERNALS__.listen('ping', e => window.got.push(e.payload));"
      "return true;");
  EXPECT_TRUE(app.emit("ping", "3"));
  EXPECT_TRUE(app.emit_to("call-1", "ping", "4"));
  EXPECT_TRUE(app.get_webview_window("call-1")->eval("window.touched = true;"));
  settle();
  EXPECT_EQ(evaluate("call-1", "return [window.got, 'touched' in window, window.loaded];"),
            R"([[3,4],true,true])");
}

TEST_F(GtkWindowTest, WindowsShowTheIconGiven) {
  GtkBackendOptions options;
  options.icon.width = 32;
  options.icon.height = 32;
  options.icon.rgba.assign(std::size_t{32} * 32 * 4, 0x7f);
  start({WindowSettings{}}, std::move(options));
  wait_loaded("main");
  GList* windows = gtk_window_list_toplevels();
  int with_icon = 0;
  for (GList* item = windows; item != nullptr; item = item->next) {
    GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(item->data));
    if (icon != nullptr && gdk_pixbuf_get_width(icon) == 32 && gdk_pixbuf_get_height(icon) == 32)
      ++with_icon;
  }
  g_list_free(windows);
  EXPECT_GE(with_icon, 1);
}

// A call far larger than one message goes in parts; it arrives whole (no
// character split at a part's edge) and before the call made after it.
TEST_F(GtkWindowTest, ALargeCallArrivesWholeAndInOrder) {
  start({WindowSettings{}});
  wait_loaded("main");
  const std::string answer =
      evaluate("main",
               "const large = 'a' + '\\u{1F600}'.repeat(700000) + '\\u00e9'.repeat(300000);"
               "const order = [];"
               "const first = window.__VK_INTERNALS__.invoke('echo', {data: large})"
               "  .then(v => { order.push('large'); return v === large; });"
               "const second = window.__VK_INTERNALS__.invoke('echo', {data: 'small'})"
               "  .then(v => { order.push('small'); return v === 'small'; });"
               "return [await first, await second, order];");
  EXPECT_EQ(answer, R"([true,true,["large","small"]])");
}

// The window of that title, among the toplevels; null when none has it.
GtkWindow* toplevel_titled(std::string_view title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWindow* found = nullptr;
  for (GList* item = windows; item != nullptr; item = item->next) {
    const char* its = gtk_window_get_title(GTK_WINDOW(item->data));
    if (its != nullptr && its == title) found = GTK_WINDOW(item->data);
  }
  g_list_free(windows);
  return found;
}

// The user closes the last window while the main thread is busy, and a later
// start arrives before the main thread comes to the close: from the close on,
// the program on its way out takes no start; the start waits for the claim
// and becomes the next primary, so one program is left running. The busy
// main thread is a task of the loop's queue, as a long command is.
TEST(GtkLastWindowClose, ALaterStartWhileTheCloseWaitsBecomesTheNextPrimary) {
  testing::TempDir runtime;
  platform::SingleInstanceConfig config;
  config.identifier = "com.velkor.orvane.test";
  config.runtime_folder = runtime.path();
  auto patient = config;
  patient.claim_timeout = testing::kHangBound;
  std::atomic<int> heard{0};
  std::atomic<int> handed_over{0};
  const auto plugin = [&](const platform::SingleInstanceConfig& with) {
    return std::make_unique<SingleInstancePlugin>(
        with, platform::LaunchRequest{},
        [&heard](const AppHandle&, std::vector<std::string>, std::string) { ++heard; },
        [&handed_over] { ++handed_over; }, [](std::string_view) { ADD_FAILURE() << "gave up"; },
        SingleInstancePlugin::ClaimAtCleanup::LetGo);
  };

  auto made = GtkBackend::create();
  ASSERT_TRUE(made) << made.error();
  Builder builder;
  builder.backend(std::move(*made)).plugin(plugin(config));
  WindowSettings main;
  main.title = "last-window-close";
  FrameworkContext context;
  context.windows = {main};
  auto first = builder.build(std::move(context));
  first->start();
  GtkWindow* window = nullptr;
  ASSERT_TRUE(testing::wait_until([&] {
    first->run_pending();
    window = toplevel_titled(main.title);
    return window != nullptr && gtk_widget_get_realized(GTK_WIDGET(window));
  }));

  std::atomic<pid_t> later_thread{0};
  std::promise<Expected<std::unique_ptr<App>, std::string>> built;
  auto result = built.get_future();
  std::thread later;
  ASSERT_TRUE(first->handle().run_on_main_thread([&] {
    // As the title bar's close button asks: the close waits behind this task.
    gtk_window_close(window);
    later = std::thread([&] {
      later_thread = ::gettid();
      Builder next;
      next.backend(std::make_unique<HeadlessBackend>()).plugin(plugin(patient));
      built.set_value(next.try_build(FrameworkContext{}));
    });
    EXPECT_TRUE(testing::wait_until(
        [&] { return later_thread != 0 && testing::later_start_handed_on(later_thread); }));
  }));
  const bool ended = testing::wait_until([&] {
    first->run_pending();
    return result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
  });
  ASSERT_TRUE(later.joinable());
  testing::join_within(later, "the later start's build");
  ASSERT_TRUE(ended);
  ASSERT_TRUE(first->outcome());
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(handed_over, 0);
  auto next = result.get();
  EXPECT_TRUE(next) << next.error();
}

// A window destroyed (as a window manager's kill does) is dropped by the
// framework only on a later turn of the main loop; until then the back end's
// operations on it answer false instead of reaching its view, which went
// with it.
TEST_F(GtkWindowTest, ADestroyedWindowsViewIsNotReachedBeforeItIsDropped) {
  WindowSettings other;
  other.label = "other";
  other.title = "destroyed-window";
  start({WindowSettings{}, other});
  wait_loaded("other");
  GtkWindow* window = toplevel_titled(other.title);
  ASSERT_NE(window, nullptr);
  gtk_widget_destroy(GTK_WIDGET(window));
  EXPECT_FALSE(backend_->evaluate("other", "return 1;", [](const GtkBackend::ScriptResult&) {}));
  EXPECT_FALSE(backend_->load_uri("other", "about:blank"));
  EXPECT_FALSE(backend_->load_html("other", "<p>gone</p>", "about:blank"));
  EXPECT_FALSE(backend_->snapshot("other", "unused.png", [](Expected<void, std::string>) {}));
  settle();
  EXPECT_EQ(evaluate("main", "return 1;"), "1");
}

// A 64 MiB answer goes to the page in pieces: it arrives whole, once, and
// still before the answer of the call made after it; a 64 MiB event likewise
// arrives whole, once, between the events sent before and after it.
TEST_F(GtkWindowTest, LargeAnswersAndEventsArriveWholeOnceAndInOrder) {
  start({WindowSettings{}});
  wait_loaded("main");
  const std::string units = std::to_string(kLargeUnits);
  const std::string unit(kUnitInPage);
  EXPECT_EQ(
      evaluate("main", "const unit = " + unit +
                           ";"
                           "const order = [];"
                           "const large = window.__VK_INTERNALS__.invoke('text', {units: " +
                           units +
                           "})"
                           "  .then(v => { order.push('large'); return v === unit.repeat(" +
                           units +
                           "); });"
                           "const small = window.__VK_INTERNALS__.invoke('echo', {data: 'small'})"
                           "  .then(v => { order.push('small'); return v; });"
                           "return [await large, await small, order];"),
      R"([true,"small",["large","small"]])");

  evaluate("main",
           "window.got = [];"
           "window.__VK_INTERNALS__.listen('ev', e => window.got.push(typeof e.payload !== 'string'"
           "  ? e.payload : e.payload === " +
               unit + ".repeat(" + units +
               ")));"
               "return true;");
  AppHandle app = app_->handle();
  EXPECT_TRUE(app.emit("ev", "1"));
  EXPECT_TRUE(app.emit("ev", units_json(kLargeUnits)));
  EXPECT_TRUE(app.emit_to("main", "ev", "{\"after\":2}"));
  settle();
  EXPECT_EQ(evaluate_until("main", "return window.got.length >= 3 && window.got;"),
            R"([1,true,{"after":2}])");
  // Nothing arrives twice.
  settle();
  EXPECT_EQ(
      evaluate("main", "await new Promise(r => setTimeout(r, 100)); return window.got.length;"),
      "3");
}

// Each window reads its calls itself: while one window's large call waits to
// be read, another window's call is read, dispatched and answered.
TEST_F(GtkWindowTest, AnotherWindowsCallIsAnsweredWhileOneWindowsLargeCallIsRead) {
  // A test that ends early breaks the promise, which releases the reader.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holding = std::make_shared<std::atomic<bool>>(false);
  GtkBackendOptions options;
  options.before_read = [holding, released](std::string_view label, std::size_t bytes) {
    if (label != "main" || bytes < (std::size_t{1} << 20)) return;
    *holding = true;
    // Bounded: a reader shared by the windows would hold the other call too,
    // and the test fails rather than hangs.
    (void)released.wait_for(testing::kHangBound);
  };
  WindowSettings other;
  other.label = "other";
  start({WindowSettings{}, other}, std::move(options));
  wait_loaded("main");
  wait_loaded("other");
  evaluate("main",
           "window.large = window.__VK_INTERNALS__.invoke('echo', {data: 'x'.repeat(8 << 20)})"
           "  .then(v => v.length);"
           "return true;");
  ASSERT_TRUE(testing::pump_until([&holding] { return holding->load(); }));
  EXPECT_EQ(evaluate("other", "return await window.__VK_INTERNALS__.invoke('echo', {data: 2});"),
            "2");
  release.set_value();
  EXPECT_EQ(evaluate("main", "return await window.large;"), std::to_string(8 << 20));
}

// A page that makes calls faster than they are answered is held back, not
// refused and not gathered without end: its window reads no call while its
// calls in flight fill their bound, and the next part of a call waits while
// the texts waiting to be read fill theirs. Answered, every call comes, in
// order, and succeeds.
TEST_F(GtkWindowTest, APageCallingFasterThanItIsAnsweredIsHeldBack) {
  auto held_back = std::make_shared<int>(0);
  GtkBackendOptions options;
  options.call_limits.in_flight_bytes = std::size_t{4} << 20;
  options.call_limits.waiting_bytes = std::size_t{4} << 20;
  options.calls_held_back = [held_back](std::string_view) { ++*held_back; };
  start({WindowSettings{}}, std::move(options));
  wait_loaded("main");
  // Calls of 1 MiB each, none awaited before the next is made: three of
  // them fill the calls in flight.
  constexpr int kCalls = 24;
  evaluate("main",
           "window.calls = [];"
           "for (let i = 0; i < " +
               std::to_string(kCalls) +
               "; ++i)"
               "  window.calls.push(window.__VK_INTERNALS__.invoke('held',"
               "    {data: String(i).padEnd(1 << 20, 'x')}));"
               "return true;");
  ASSERT_TRUE(testing::pump_until([&] { return *held_back > 0 && held_.size() == 3; }));
  settle();
  settle();
  EXPECT_EQ(held_.size(), 3U);
  int answered = 0;
  while (answered < kCalls) {
    ASSERT_TRUE(testing::pump_until([&] { return !held_.empty(); })) << answered;
    EXPECT_LE(held_.size(), 3U);
    for (Responder& responder : held_) {
      std::move(responder).resolve(std::to_string(answered++));
    }
    held_.clear();
  }
  EXPECT_EQ(evaluate("main",
                     "const all = await Promise.all(window.calls);"
                     "return all.every((n, i) => n === i);"),
            "true");
}

// The ids a page asks for: those `kept` (as text: they need not fit a
// script's number) and 1 to 8.
std::string ids_script(const std::vector<std::uint64_t>& kept) {
  std::string ids = "const ids = [";
  for (const std::uint64_t id : kept) ids += "'" + std::to_string(id) + "',";
  return ids + "'1','2','3','4','5','6','7','8'];";
}

// What a remote page tries for those ids: asking for their pieces as calls of
// its own, which the bridge passes on; [replies holding "SECRET", replies].
std::string page_probe(const std::vector<std::uint64_t>& kept) {
  return ids_script(kept) +
         "const got = [];"
         "document.addEventListener('vk-ipc-answer', e => got.push(String(e.detail)));"
         "ids.forEach((id, i) => document.dispatchEvent("
         "  new CustomEvent('vk-ipc-call', {detail: (900 + i) + '\\n<' + id})));"
         "for (let n = 0; n < 600 && got.length < ids.length; ++n)"
         "  await new Promise(r => setTimeout(r, 50));"
         "return [got.filter(d => d.includes('SECRET')).length, got.length === ids.length];";
}

// What its renderer could try, were it to reach the channel: the requests
// themselves. The replies that are not "!" (their first characters).
std::string channel_probe(const std::vector<std::uint64_t>& kept) {
  return ids_script(kept) +
         "const channel = window.webkit.messageHandlers.vkIpc;"
         "const served = [];"
         "for (const id of ids) {"
         "  const reply = String(await channel.postMessage('<' + id));"
         "  if (reply !== '!') served.push(reply.slice(0, 12));"
         "}"
         "return served;";
}

// A large event sent while a window's first page (a remote one) loads, a
// large answer and a listing that arrive after "main" moved to a remote
// page, and a listing streamed across that move are kept for no page: the
// remote pages get nothing of them, asked for by any id the windows kept,
// through the bridge or on the channel itself, and the listings' producers
// stop. Shown again, the app page gets all three whole.
TEST_F(GtkWindowTest, PiecesGoOnlyToThePageTheyWereMadeFor) {
  testing::HttpTestServer server([](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n",
                                  "<!doctype html><title>remote</title><body></body>");
  });
  auto kept = std::make_shared<std::vector<std::uint64_t>>();
  GtkBackendOptions options;
  options.piece_kept = [kept](std::string_view, std::uint64_t id) { kept->push_back(id); };
  start({WindowSettings{}}, std::move(options));
  wait_loaded("main");
  AppHandle app = app_->handle();
  const std::string secret = "\"SECRET" + std::string(std::size_t{600} << 10, 'x') + "\"";

  WindowSettings call;
  call.label = "call-1";
  call.url = server.url("/room");
  ASSERT_TRUE(app.create_window(call));
  settle();
  EXPECT_TRUE(app.emit_to("call-1", "ev", secret));
  EXPECT_TRUE(app.emit("ev", secret));
  settle();
  wait_loaded("call-1");

  evaluate("main",
           "for (const cmd of ['held', 'held', 'stream'])"
           "  window.__VK_INTERNALS__.invoke(cmd, {}).catch(() => {});"
           "return true;");
  ASSERT_TRUE(testing::pump_until([&] { return held_.size() == 2 && !gates_.empty(); }));
  ASSERT_TRUE(testing::pump_until([&] { return gates_.front()->started.load(); }));
  ASSERT_TRUE(backend_->load_uri("main", server.url("/linked")));
  evaluate_until("main",
                 "return document.readyState === 'complete' && document.title === 'remote';");
  std::move(held_.front()).resolve(secret);
  // The listing whose answer comes only now, ready to go on at once.
  auto late = std::make_shared<StreamGate>();
  late->release.set_value();
  stream_from_a_thread(streams_, late, std::move(held_.back()));
  held_.clear();
  gates_.front()->release.set_value();
  const std::shared_ptr<StreamGate> across = gates_.front();
  gates_.clear();
  settle();
  EXPECT_TRUE(testing::pump_until([&] { return across->gone.load() && late->gone.load(); }));
  for (const char* label : {"main", "call-1"}) {
    EXPECT_EQ(evaluate(label, page_probe(*kept)), "[0,true]") << label;
    EXPECT_EQ(testing::evaluate_on_channel(*backend_, label, channel_probe(*kept)), "[]") << label;
  }

  ASSERT_TRUE(backend_->load_uri("main", "vk://localhost/index.html"));
  evaluate_until("main", "return document.readyState === 'complete' && document.title === 'app';");
  evaluate("main",
           "window.got = [];"
           "window.__VK_INTERNALS__.listen('ev', e => window.got.push(e.payload.length));"
           "window.answers = Promise.all([window.__VK_INTERNALS__.invoke('held', {}),"
           "  window.__VK_INTERNALS__.invoke('stream', {})]);"
           "return true;");
  ASSERT_TRUE(testing::pump_until([&] { return !held_.empty() && !gates_.empty(); }));
  std::move(held_.front()).resolve(secret);
  held_.clear();
  gates_.front()->release.set_value();
  gates_.clear();
  EXPECT_TRUE(app.emit_to("main", "ev", secret));
  settle();
  EXPECT_EQ(evaluate("main",
                     "const [answer, list] = await window.answers;"
                     "await new Promise(r => { const t = () => window.got.length ? r() :"
                     "  setTimeout(t, 20); t(); });"
                     "return [answer.length, list.length, list[0].length, window.got];"),
            "[" + std::to_string(secret.size() - 2) + ",1," + std::to_string((8 << 20) + 6) + ",[" +
                std::to_string(secret.size() - 2) + "]]");
}

// The application's origin alone, with a query or with a fragment, shows
// nothing in a remote page's frame, and an app page's srcdoc frame runs no
// app script, nor keeps its page from finishing; at the top, the origin
// alone is an app page with its load script (it stays loading, stopped
// before its first element).
TEST_F(GtkWindowTest, NoAppDocumentOfAnyPathRunsInAFrame) {
  const std::string frames =
      "<!doctype html><title>remote</title><body><script>window.messages = [];"
      "window.addEventListener('message', e => window.messages.push(String(e.data)));</script>"
      "<iframe referrerpolicy=\"no-referrer\" src=\"vk://localhost\"></iframe>"
      "<iframe referrerpolicy=\"no-referrer\" src=\"vk://localhost?x\"></iframe>"
      "<iframe referrerpolicy=\"no-referrer\" src=\"vk://localhost#x\"></iframe></body>";
  testing::HttpTestServer server([&](const testing::ReceivedRequest&) {
    return testing::http_response("200 OK", "Content-Type: text/html\r\n", frames);
  });
  WindowSettings remote;
  remote.label = "remote";
  remote.url = server.url("/frames");
  start({WindowSettings{}, remote});
  wait_loaded("main");
  wait_loaded("remote");
  EXPECT_EQ(evaluate("remote",
                     "const texts = [...document.querySelectorAll('iframe')].map(f => {"
                     "  let d = null; try { d = f.contentDocument; } catch (e) {}"
                     "  return d && d.body ? d.body.textContent : ''; });"
                     "return [window.messages, texts.filter(t => t !== '')];"),
            "[[],[]]");

  // An app page with a srcdoc frame finishes loading (the frame, stopped,
  // gives way to a blank one); a message the frame's scripts had posted
  // would come before one the page posts itself once loaded.
  ASSERT_TRUE(backend_->load_uri("main", "vk://localhost/srcdoc.html"));
  evaluate_until("main",
                 "return document.title === 'srcdoc' && document.readyState === 'complete';");
  EXPECT_EQ(evaluate("main",
                     "window.postMessage('after', '*');"
                     "for (let i = 0; i < 600 && !window.messages.includes('after'); ++i)"
                     "  await new Promise(r => setTimeout(r, 50));"
                     "const f = document.querySelector('iframe');"
                     "const d = f.contentDocument;"
                     "return [f.contentWindow.appScript === true, window.messages,"
                     "  d && d.body ? d.body.textContent : ''];"),
            R"([false,["after"],""])");

  AppHandle app = app_->handle();
  ASSERT_TRUE(app.get_webview_window("main"));
  EXPECT_TRUE(app.get_webview_window("main")->set_load_script("window.loaded = location.href;"));
  settle();
  for (const std::string url : {"vk://localhost?x", "vk://localhost#x"}) {
    ASSERT_TRUE(backend_->load_uri("main", "vk://localhost/index.html"));
    evaluate_until("main",
                   "return document.readyState === 'complete' && document.title === 'app';");
    ASSERT_TRUE(backend_->load_uri("main", url));
    EXPECT_EQ(evaluate_until("main",
                             "return document.readyState === 'complete' &&"
                             " document.title === 'framed' && window.loaded;"),
              "\"" + url + "\"");
  }
}

// The end of a download as the web engine reports it to anyone (an emission
// hook sees it whoever else handles the download): where it wrote, if it did.
struct DownloadEnd {
  bool ended = false;
  std::string destination;
};

gboolean on_download_finished(GSignalInvocationHint*, guint, const GValue* params, gpointer data) {
  auto* end = static_cast<DownloadEnd*>(data);
  auto* download = WEBKIT_DOWNLOAD(g_value_get_object(&params[0]));
  const char* destination = webkit_download_get_destination(download);
  end->ended = true;
  end->destination = destination != nullptr ? destination : "";
  return TRUE;
}

// A page of another origin downloads nothing: the back end refuses the
// download before the web engine picks a file for it, and once the download
// has ended no file was written.
TEST_F(GtkWindowTest, ARemotePagesDownloadWritesNoFile) {
  testing::TempDir dir;
  const auto downloads = dir / "downloads";
  std::filesystem::create_directories(downloads);
  std::ofstream(dir / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"" << downloads.string() << "\"\n";
  g_setenv("XDG_CONFIG_HOME", dir.path().c_str(), TRUE);
  g_reload_user_special_dirs_cache();
  testing::HttpTestServer server([](const testing::ReceivedRequest& request) {
    if (request.target == "/file.bin") {
      return testing::http_response(
          "200 OK",
          "Content-Type: application/octet-stream\r\n"
          "Content-Disposition: attachment; filename=\"from-remote.bin\"\r\n",
          "payload");
    }
    return testing::http_response(
        "200 OK", "Content-Type: text/html\r\n",
        "<!doctype html><title>remote</title><body><a download href=\"/file.bin\">x</a></body>");
  });
  auto refused = std::make_shared<std::vector<std::string>>();
  GtkBackendOptions options;
  options.download_refused = [refused](std::string_view uri) { refused->emplace_back(uri); };
  WindowSettings remote;
  remote.label = "call-1";
  remote.url = server.url("/page");
  start({WindowSettings{}, remote}, std::move(options));
  wait_loaded("call-1");
  g_type_class_unref(g_type_class_ref(WEBKIT_TYPE_DOWNLOAD));
  const guint finished = g_signal_lookup("finished", WEBKIT_TYPE_DOWNLOAD);
  DownloadEnd end;
  const gulong hook = g_signal_add_emission_hook(finished, 0, &on_download_finished, &end, nullptr);
  evaluate("call-1", "document.querySelector('a').click(); return true;");
  const bool ended = testing::pump_until([&] { return end.ended; });
  g_signal_remove_emission_hook(finished, hook);
  ASSERT_TRUE(ended) << "the download never ended";
  EXPECT_EQ(end.destination, "");
  EXPECT_TRUE(std::filesystem::is_empty(downloads));
  ASSERT_EQ(refused->size(), 1U);
  EXPECT_EQ(refused->front(), server.url("/file.bin"));
}

TEST(GtkHeaders, ContentTypeNamesTheCharsetOfText) {
  EXPECT_EQ(content_type_header("text/plain"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_header("text/html; charset=utf-8"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_header("application/wasm"), "application/wasm");
  EXPECT_EQ(content_type_header(""), "application/octet-stream");
}

}  // namespace
}  // namespace vk::framework
