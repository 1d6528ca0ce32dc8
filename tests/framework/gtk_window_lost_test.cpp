// A window whose X window another client destroys (XDestroyWindow), and
// which X errors end the program, on the virtual display
// tests/support/xvfb_session gives the test. The test's own connection to the
// X server is the other client.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <gdk/gdkx.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk_test_app.hpp"
#include "support/window_page.hpp"

// Last: Xlib's macros would clash with names in the headers above.
#include "support/x_client.hpp"

namespace vk::framework {
namespace {

class GtkWindowLost : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x_.open()) << "cannot open the test's display"; }

  // "main" and "other", each titled after its label, their pages loaded.
  void start() {
    WindowSettings main;
    main.title = "main";
    WindowSettings other;
    other.label = "other";
    other.title = "other";
    start_gtk_test_app(
        {main, other}, GtkBackendOptions{},
        [](std::string_view) {
          return AssetResponse{200, "text/html", "<!doctype html><title>lost</title>",
                               std::nullopt};
        },
        [](Invocation&, const nlohmann::json&) { return false; }, backend_, app_);
    ASSERT_TRUE(app_);
    testing::wait_loaded(*backend_, "main");
    testing::wait_loaded(*backend_, "other");
  }

  testing::XClient x_;
  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
};

// Either window, "main" too, destroyed from outside while the program keeps
// asking the server about it (a page's geometry queries, the toolkit's own
// requests): the program goes on, that window is closed as by its close
// button, and the other still answers its page.
TEST_F(GtkWindowLost, AWindowDestroyedByAnotherClientIsClosedAndTheOtherGoesOn) {
  for (const std::string lost : {"other", "main"}) {
    SCOPED_TRACE(lost);
    start();
    const std::string kept = lost == "main" ? "other" : "main";
    const Window window = x_.find(lost);
    ASSERT_NE(window, None);
    x_.destroy(window);
    // Asked about before the toolkit has read of its end: untrapped requests
    // of the toolkit's own, whose errors come back later.
    GdkWindow* surface = gdk_x11_window_lookup_for_display(gdk_display_get_default(), window);
    ASSERT_NE(surface, nullptr);
    int x = 0;
    int y = 0;
    gdk_window_get_origin(surface, &x, &y);
    gdk_window_raise(surface);
    (void)testing::evaluate(*backend_, kept,
                            "return await window.__VK_INTERNALS__.invoke("
                            "'plugin:window|inner_size', {label: '" +
                                lost + "'}).catch(e => String(e));");
    AppHandle app = app_->handle();
    EXPECT_TRUE(testing::pump_until([&] { return !app.get_webview_window(lost); }));
    EXPECT_EQ(app.window_labels(), std::vector<std::string>{kept});
    EXPECT_EQ(testing::evaluate(*backend_, kept, "return 1 + 1;"), "2");
    EXPECT_FALSE(app_->outcome().has_value());
    app_.reset();
  }
}

// The last window destroyed from outside ends the run as its close would.
TEST_F(GtkWindowLost, TheLastWindowDestroyedByAnotherClientEndsTheRun) {
  start();
  x_.destroy(x_.find("other"));
  AppHandle app = app_->handle();
  ASSERT_TRUE(testing::pump_until([&] { return app.window_labels().size() == 1; }));
  x_.destroy(x_.find("main"));
  EXPECT_TRUE(testing::pump_until([&] { return app_->outcome().has_value(); }));
}

// In a child process of the test's own (a death test: a fatal X error ends
// the process), with the program's X error policy installed by its back end:
// a window of the program, destroyed by another client first when `lost`,
// then `request` made about it on the program's own connection. Ends the
// child with status 0 when it lives through the errors.
void in_a_program_with_a_window(bool lost,
                                const std::function<void(Display*, Window own)>& request) {
  auto made = GtkBackend::create();
  if (!made) std::_Exit(3);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(window);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window own = GDK_WINDOW_XID(gtk_widget_get_window(window));
  if (lost) testing::XClient().destroy(own);
  request(display, own);
  XSync(display, False);
  // The loop reads what the server sent meanwhile.
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
  std::_Exit(0);
}

void map(Display* display, Window window) { XMapWindow(display, window); }

void geometry(Display* display, Window window) {
  Window root = None;
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  unsigned border = 0;
  unsigned depth = 0;
  (void)XGetGeometry(display, window, &root, &x, &y, &width, &height, &border, &depth);
}

// Only an error about a window of the program's own that another client
// destroyed lets it go on; every other error still ends it, naming the
// error, as the bug it shows.
TEST(GtkXErrors, OnlyErrorsAboutTheProgramsOwnLostWindowsLetItGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    bool lost;
    std::function<void(Display*, Window)> request;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"BadWindow about an own window gone", true, &map, false},
      {"BadDrawable about an own window gone", true, &geometry, false},
      {"BadPixmap about an own pixmap gone", false,
       [](Display* display, Window) { XFreePixmap(display, XAllocID(display)); }, false},
      {"BadWindow about no window of this program", false,
       [](Display* display, Window) { map(display, XDefaultRootWindow(display) + 1); }, true},
      {"BadValue about an own window", false,
       [](Display* display, Window own) {
         const unsigned char data = 0;
         XChangeProperty(display, own, XA_WM_NAME, XA_STRING, 7, PropModeReplace, &data, 1);
       },
       true},
  };
  for (const Case& c : cases) {
    if (c.ends) {
      EXPECT_EXIT(in_a_program_with_a_window(c.lost, c.request), ::testing::ExitedWithCode(1),
                  "X Window System error")
          << c.what;
    } else {
      EXPECT_EXIT(in_a_program_with_a_window(c.lost, c.request), ::testing::ExitedWithCode(0), "")
          << c.what;
    }
  }
}

}  // namespace
}  // namespace vk::framework
