// The window and webview queries on a real WebKitGTK window (on the virtual
// display tests/support/xvfb_session gives the test, at GDK_SCALE=2 so that
// physical and logical pixels differ): the page asks through its bridge, with
// the application's access table, while the test moves, resizes and maximizes
// the window. Each wait polls the page until the answer shows the change; the
// bound is one only a hang exceeds.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/access_layer.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page.hpp"

namespace vk::framework {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;

class GtkWindowQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = GtkBackend::create();
    ASSERT_TRUE(made) << made.error();
    backend_ = made->get();
    WindowSettings main;
    main.label = "main";
    main.title = "Queries";
    main.width = 320;
    main.height = 240;
    main.x = 30;
    main.y = 40;
    main.devtools = true;
    Builder builder;
    builder.backend(std::move(*made))
        .paths(PathResolver::Overrides{dir_ / "app", dir_ / "documents", dir_ / "resources"});
    FrameworkContext context;
    context.windows = {main};
    context.access = config::make_access_hook(config::build_access_layer("api.example.com"));
    context.assets = [](std::string_view) {
      return AssetResponse{200, "text/html", "<!doctype html><html><body>queries</body></html>",
                           std::nullopt};
    };
    app_ = builder.build(std::move(context));
    app_->start();
    testing::wait_loaded(*backend_, "main");
  }

  void TearDown() override { app_.reset(); }

  // The page's call through its bridge: {"ok": result} or {"error": value}.
  Json invoke(const std::string& key, const Json& args = Json::object()) {
    const std::string body = "try { return {ok: await window.__VK_INTERNALS__.invoke(" +
                             Json(key).dump() + ", " + args.dump() +
                             ")}; } catch (e) { return {error: e}; }";
    return Json::parse(testing::evaluate(*backend_, "main", body));
  }

  Json ok(const std::string& key, const Json& args = Json::object()) {
    Json answer = invoke(key, args);
    EXPECT_TRUE(answer.contains("ok")) << key << ": " << answer;
    return answer.contains("ok") ? answer["ok"] : Json();
  }

  // Asks until the answer is `expected`; the last answer when it never is,
  // and at once when the call is refused (a failure already, which asking
  // again would only repeat until the bound).
  Json until(const std::string& key, const Json& expected) {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      const Json answer = invoke(key);
      if (!answer.contains("ok")) {
        ADD_FAILURE() << key << ": " << answer;
        return Json();
      }
      last = answer["ok"];
      if (last == expected) return last;
      const auto pause = std::chrono::steady_clock::now() + 20ms;
      testing::pump_until([&] { return std::chrono::steady_clock::now() >= pause; });
    }
    return last;
  }

  testing::TempDir dir_;
  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

Json size(int width, int height) { return Json{{"width", width}, {"height", height}}; }
Json position(int x, int y) { return Json{{"x", x}, {"y", y}}; }

TEST_F(GtkWindowQueries, AnswersInPhysicalPixelsAsTheWindowMovesResizesAndMaximizes) {
  // The configured window: logical 320x240 at (30, 40), twice that in
  // physical pixels.
  // Every check below stands on the page's calls being answered.
  ASSERT_EQ(ok("plugin:window|scale_factor"), 2.0);
  EXPECT_EQ(until("plugin:window|inner_size", size(640, 480)), size(640, 480));
  EXPECT_EQ(until("plugin:window|inner_position", position(60, 80)), position(60, 80));
  EXPECT_EQ(ok("plugin:window|title"), "Queries");
  EXPECT_EQ(ok("plugin:window|get_all_windows"), Json::array({"main"}));
  EXPECT_TRUE(ok("plugin:window|is_visible").get<bool>());
  EXPECT_FALSE(ok("plugin:window|is_maximized").get<bool>());

  // The display: 1600x1000 device pixels at scale 2.
  const Json monitors = ok("plugin:window|available_monitors");
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["size"], size(1600, 1000));
  EXPECT_EQ(monitors[0]["scaleFactor"], 2.0);
  EXPECT_EQ(ok("plugin:window|current_monitor")["size"], size(1600, 1000));
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 1599}, {"y", 999}})["size"],
            size(1600, 1000));
  EXPECT_EQ(ok("plugin:window|monitor_from_point", {{"x", 1600}, {"y", 0}}), nullptr);
  EXPECT_TRUE(ok("plugin:window|cursor_position").contains("x"));

  ASSERT_TRUE(backend_->place_window("main", 100, 60, 400, 300));
  EXPECT_EQ(until("plugin:window|inner_size", size(800, 600)), size(800, 600));
  EXPECT_EQ(until("plugin:window|inner_position", position(200, 120)), position(200, 120));
  EXPECT_EQ(until("plugin:webview|webview_size", size(800, 600)), size(800, 600));
  EXPECT_EQ(ok("plugin:webview|webview_position"), position(0, 0));

  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(until("plugin:window|inner_size", size(1600, 1000)), size(1600, 1000));
  EXPECT_EQ(until("plugin:window|inner_position", position(0, 0)), position(0, 0));
  EXPECT_TRUE(ok("plugin:window|is_maximized").get<bool>());

  EXPECT_EQ(ok("plugin:window|internal_toggle_maximize"), nullptr);
  EXPECT_EQ(until("plugin:window|inner_size", size(800, 600)), size(800, 600));
  EXPECT_EQ(until("plugin:window|inner_position", position(200, 120)), position(200, 120));
  EXPECT_FALSE(ok("plugin:window|is_maximized").get<bool>());
}

TEST_F(GtkWindowQueries, PrintAndDevtoolsAnswerAndRefusalsStay) {
  // No print system runs on the test display.
  const Json printed = invoke("plugin:webview|print");
  ASSERT_TRUE(printed.contains("error")) << printed;
  EXPECT_EQ(printed["error"].get<std::string>().rfind("no printer", 0), 0u) << printed;

  // Enabled by the window's setting: the inspector opens and closes.
  EXPECT_EQ(ok("plugin:webview|internal_toggle_devtools"), nullptr);
  EXPECT_EQ(ok("plugin:webview|internal_toggle_devtools"), nullptr);

  EXPECT_EQ(invoke("plugin:window|close"),
            (Json{{"error", "Command plugin:window|close not allowed by ACL"}}));
  EXPECT_EQ(invoke("plugin:window|set_size", {{"size", size(1, 1)}}),
            (Json{{"error", "Command plugin:window|set_size not allowed by ACL"}}));
  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"/a", "b"}}}), "/a/b");
}

// A page's string may hold a lone surrogate, which JSON.stringify writes as
// an escape the reader refuses; the answer names the argument.
TEST_F(GtkWindowQueries, ALoneSurrogateIsRefusedNamingItsArgument) {
  const Json answer = Json::parse(testing::evaluate(
      *backend_, "main",
      "try { return {ok: await window.__VK_INTERNALS__.invoke('plugin:path|join', "
      "{paths: ['a', 'b\\ud800']})}; } catch (e) { return {error: e}; }"));
  EXPECT_EQ(answer, (Json{{"error",
                           "invalid args `paths` for command `join`: invalid value: lone "
                           "surrogate \\ud800, expected a string of valid UTF-16"}}));
  EXPECT_EQ(ok("plugin:path|join", {{"paths", {"a", "b\xF0\x9F\x98\x80"}}}), "a/b\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace vk::framework
