// A real window's geometry against the X server's own values, on the
// virtual display tests/support/xvfb_session gives the test (CTest makes its
// screen 1601x1001 and runs the program at GDK_SCALE=1 and at GDK_SCALE=2).
// The test holds its own connection to the X server and plays the window
// manager's part on it: it moves and resizes the window to odd device
// pixels, gives it a frame, minimizes it (unmaps it) and moves the pointer,
// then reads the answers through the page bridge. Each wait polls the page
// until it agrees; the bound is one only a hang exceeds.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/access_layer.hpp"
#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/window_page.hpp"

// Last: Xlib's macros would clash with names in the headers above.
#include "support/x_client.hpp"

namespace vk::framework {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kBound = 60s;
constexpr const char* kTitle = "Geometry under test";

// The test's own connection to the display the window is on.
class XServer : public testing::XClient {
 public:
  [[nodiscard]] Json pointer() const {
    Window root_return = None;
    Window child = None;
    int x = 0;
    int y = 0;
    int window_x = 0;
    int window_y = 0;
    unsigned mask = 0;
    XQueryPointer(display(), root(), &root_return, &child, &x, &y, &window_x, &window_y, &mask);
    return {{"x", x}, {"y", y}};
  }

  // Sets or (when empty) deletes the window manager's frame extents.
  void set_frame(Window window, const std::optional<std::array<long, 4>>& edges) const {
    const Atom atom = XInternAtom(display(), "_NET_FRAME_EXTENTS", False);
    if (edges) {
      XChangeProperty(display(), window, atom, XA_CARDINAL, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(edges->data()), 4);
    } else {
      XDeleteProperty(display(), window, atom);
    }
    XSync(display(), False);
  }
};

int scale_from_environment() {
  const char* scale = std::getenv("GDK_SCALE");
  return scale != nullptr && std::atoi(scale) > 1 ? std::atoi(scale) : 1;
}

class GtkWindowGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.open()) << "cannot open the test's display";
    auto made = GtkBackend::create();
    ASSERT_TRUE(made) << made.error();
    backend_ = made->get();
    WindowSettings main;
    main.label = "main";
    main.title = kTitle;
    main.width = 320;
    main.height = 240;
    main.x = 30;
    main.y = 40;
    Builder builder;
    builder.backend(std::move(*made))
        .paths(PathResolver::Overrides{dir_ / "app", dir_ / "documents", dir_ / "resources"});
    FrameworkContext context;
    context.windows = {main};
    context.access = config::make_access_hook(config::build_access_layer("api.example.com"));
    context.assets = [](std::string_view) {
      return AssetResponse{200, "text/html", "<!doctype html><html><body>geometry</body></html>",
                           std::nullopt};
    };
    app_ = builder.build(std::move(context));
    app_->start();
    testing::wait_loaded(*backend_, "main");
    ASSERT_TRUE(testing::pump_until([&] { return (window_ = x_.find(kTitle)) != None; }));
  }

  void TearDown() override { app_.reset(); }

  // The answers of the page's calls `keys`, by key; {"error": ...} for a
  // refused one.
  Json ask(std::initializer_list<std::string> keys) {
    std::string body = "const answers = {};\n";
    for (const std::string& key : keys) {
      body += "try { answers[" + Json(key).dump() + "] = await window.__VK_INTERNALS__.invoke(" +
              Json(key).dump() + ", {}); } catch (e) { answers[" + Json(key).dump() +
              "] = {error: e}; }\n";
    }
    body += "return answers;";
    return Json::parse(testing::evaluate(*backend_, "main", body));
  }

  // Asks until `agrees` holds for the answers; the last answers either way.
  Json ask_until(std::initializer_list<std::string> keys,
                 const std::function<bool(const Json&)>& agrees) {
    Json last;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      last = ask(keys);
      if (agrees(last)) return last;
      const auto pause = std::chrono::steady_clock::now() + 20ms;
      testing::pump_until([&] { return std::chrono::steady_clock::now() >= pause; });
    }
    return last;
  }

  XServer x_;
  Window window_ = None;
  testing::TempDir dir_;
  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

Json position(long x, long y) { return Json{{"x", x}, {"y", y}}; }
Json size(long width, long height) { return Json{{"width", width}, {"height", height}}; }

TEST_F(GtkWindowGeometry, PositionsAndSizesAreTheXServersToThePixel) {
  // Every case below stands on the page's calls being answered.
  ASSERT_EQ(ask({"plugin:window|scale_factor"})["plugin:window|scale_factor"],
            static_cast<double>(scale_from_environment()));
  // Where the test puts the window's client area and the frame it gives it;
  // the frame's outside as the window manager would have it, written out.
  struct Case {
    int x;
    int y;
    unsigned width;
    unsigned height;
    std::optional<std::array<long, 4>> frame;  // left, right, top, bottom
    int outer_x;
    int outer_y;
    unsigned outer_width;
    unsigned outer_height;
  };
  const Case cases[] = {
      {7, 9, 641, 481, std::nullopt, 7, 9, 641, 481},
      {0, 0, 320, 240, std::nullopt, 0, 0, 320, 240},
      {13, 1, 333, 201, std::array<long, 4>{3, 5, 21, 4}, 10, -20, 341, 226},
      {101, 61, 400, 300, std::array<long, 4>{1, 1, 1, 1}, 100, 60, 402, 302},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.width << "x" << c.height);
    x_.set_frame(window_, c.frame);
    XMoveResizeWindow(x_.display(), window_, c.x, c.y, c.width, c.height);
    XSync(x_.display(), False);
    const Json expected = {
        {"plugin:window|inner_position", position(c.x, c.y)},
        {"plugin:window|inner_size", size(c.width, c.height)},
        {"plugin:window|outer_position", position(c.outer_x, c.outer_y)},
        {"plugin:window|outer_size", size(c.outer_width, c.outer_height)},
        // The webview fills the client area.
        {"plugin:webview|webview_position", position(0, 0)},
        {"plugin:webview|webview_size", size(c.width, c.height)},
    };
    // The toolkit may take a moment to see the move and the frame.
    const Json answers =
        ask_until({"plugin:window|inner_position", "plugin:window|inner_size",
                   "plugin:window|outer_position", "plugin:window|outer_size",
                   "plugin:webview|webview_position", "plugin:webview|webview_size"},
                  [&](const Json& answers) { return answers == expected; });
    // A case that never agreed waited out its bound; the next would too.
    ASSERT_EQ(answers, expected);
  }
}

TEST_F(GtkWindowGeometry, TheCursorIsWhereTheXServerHasIt) {
  const std::array<std::array<int, 2>, 4> points{{{7, 9}, {0, 0}, {1599, 999}, {801, 333}}};
  for (const auto& point : points) {
    // Named apart: clang 14 cannot capture a structured binding in a lambda.
    const int x = point[0];
    const int y = point[1];
    XWarpPointer(x_.display(), None, x_.root(), 0, 0, 0, 0, x, y);
    XSync(x_.display(), False);
    ASSERT_EQ(x_.pointer(), position(x, y));
    const Json answers = ask_until({"plugin:window|cursor_position"}, [&](const Json& answers) {
      return answers["plugin:window|cursor_position"] == position(x, y);
    });
    EXPECT_EQ(answers["plugin:window|cursor_position"], position(x, y));
  }
}

TEST_F(GtkWindowGeometry, MonitorsAreTheXServers) {
  const int screen = XDefaultScreen(x_.display());
  const Json expected = {
      {"position", position(0, 0)},
      {"size", size(XDisplayWidth(x_.display(), screen), XDisplayHeight(x_.display(), screen))}};
  const Json answers = ask({"plugin:window|available_monitors", "plugin:window|current_monitor"});
  ASSERT_EQ(answers["plugin:window|available_monitors"].size(), 1U) << answers;
  for (const Json& monitor :
       {answers["plugin:window|available_monitors"][0], answers["plugin:window|current_monitor"]}) {
    EXPECT_EQ(monitor["position"], expected["position"]) << monitor;
    EXPECT_EQ(monitor["size"], expected["size"]) << monitor;
    // No window manager: the work area is the whole monitor.
    EXPECT_EQ(monitor["workArea"], expected) << monitor;
    EXPECT_EQ(monitor["scaleFactor"], static_cast<double>(scale_from_environment()));
  }
}

// A window manager minimizes a window by unmapping it; without one that
// announces _NET_WM_STATE_HIDDEN that is all there is to see.
TEST_F(GtkWindowGeometry, AMinimizedWindowIsNotVisible) {
  const auto shown = [](const Json& answers) {
    return answers["plugin:window|is_visible"] == true &&
           answers["plugin:window|is_minimized"] == false;
  };
  const auto minimized = [](const Json& answers) {
    return answers["plugin:window|is_visible"] == false &&
           answers["plugin:window|is_minimized"] == true;
  };
  EXPECT_TRUE(shown(ask_until({"plugin:window|is_visible", "plugin:window|is_minimized"}, shown)));

  XUnmapWindow(x_.display(), window_);
  XSync(x_.display(), False);
  const Json hidden =
      ask_until({"plugin:window|is_visible", "plugin:window|is_minimized"}, minimized);
  EXPECT_TRUE(minimized(hidden)) << hidden;

  XMapWindow(x_.display(), window_);
  XSync(x_.display(), False);
  const Json again = ask_until({"plugin:window|is_visible", "plugin:window|is_minimized"}, shown);
  EXPECT_TRUE(shown(again)) << again;
}

}  // namespace
}  // namespace vk::framework
