// The program's real window (WebKitGTK, on the virtual display
// tests/support/xvfb_session gives the program) and what the main thread
// does with what a page sent: a window closed while its large call waits to
// be read or is being read (by another page's `plugin:window|close`, or by
// the window system's WM_DELETE_WINDOW) closes without waiting for the
// reader, and the call goes unrun; a call read just before its window closed
// is refused; an admitted call's unread arguments and a call refused by its
// command's own parameter check are freed off the main thread.
//
// "Off the main thread" is a property, counted by the program's replaced
// operator delete (support/thread_frees.hpp): the main thread frees nothing
// in proportion to the call, and another thread frees the call. How long the
// main loop stood still is the benchmarks' (vk-window-bench), never judged
// here. Every wait pumps the GLib main context and is bounded by a limit
// only a hang exceeds.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window_run.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/thread_frees.hpp"
#include "support/window_page.hpp"

// Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace vk::app {
namespace {

using framework::GtkBackend;
using testing::evaluate;
using testing::evaluate_until;
using testing::pump_until;
using testing::settle;

constexpr std::string_view kAppAnswered =
    "return document.readyState === 'complete' && document.body &&"
    " document.body.dataset.answered === 'true';";

// A call of small values: 1 Mi zeros, about 2 MiB of text, whose parsed
// array holds 16 MiB (the same kind as 40 MB of 20 Mi zeros, smaller).
constexpr std::size_t kZeros = std::size_t{1} << 20;
constexpr std::size_t kZerosTreeBytes = kZeros * 16;
// Unread keys, one block each once parsed.
constexpr std::size_t kKeys = std::size_t{256} << 10;
// Calls at least this long are the test's large ones.
constexpr std::size_t kLargeCallBytes = std::size_t{1} << 20;

// The object of `kKeys` keys, as a script's value.
const std::string kManyKeys = "Object.fromEntries(Array.from({length: " + std::to_string(kKeys) +
                              "}, (_, i) => ['k' + i, 0]))";

// Holds the reader of "call-big" before it reads its large call, when asked
// to, and notes each call it comes to. Called on that window's reader.
class ReaderHold {
 public:
  void at_read(std::string_view label, std::size_t bytes) {
    if (label != "call-big") return;
    std::unique_lock<std::mutex> lock(mutex_);
    if (bytes < kLargeCallBytes) {
      ++small_reached_;
      changed_.notify_all();
      return;
    }
    ++large_reached_;
    changed_.notify_all();
    if (hold_ && !changed_.wait_for(lock, testing::kHangBound, [this] { return open_; })) {
      ran_out_ = true;
    }
  }

  // For the next call: held until `open` when `hold`.
  void reset(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
    open_ = false;
    large_reached_ = 0;
    small_reached_ = 0;
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  [[nodiscard]] int large_reached() {
    std::lock_guard<std::mutex> lock(mutex_);
    return large_reached_;
  }
  // Waits (without running the main loop) for a small call after the large
  // one: the reader has handed the large one on by then.
  [[nodiscard]] bool wait_small_reached() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, testing::kHangBound, [this] { return small_reached_ > 0; });
  }
  [[nodiscard]] bool ran_out() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ran_out_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool open_ = false;
  int large_reached_ = 0;
  int small_reached_ = 0;
  bool ran_out_ = false;
};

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

// What a window manager sends when the user clicks a window's close button.
void send_wm_delete_window(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  ASSERT_NE(surface, nullptr);
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(surface));
  const ::Window xid = GDK_WINDOW_XID(surface);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = xid;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, xid, False, NoEventMask, &event);
  XFlush(display);
}

class WindowReleaseTest : public ::testing::Test {
 protected:
  framework::RunOutcome run(testing::WindowDrive drive) {
    framework::GtkBackendOptions options;
    options.before_read = [hold = hold_](std::string_view label, std::size_t bytes) {
      hold->at_read(label, bytes);
    };
    return testing::run_in_window(dir_.path(), std::move(drive), std::move(options));
  }

  // Opens the call window `label` on the application's page, titled after
  // it, and waits for its page.
  static void open_call_window(const framework::AppHandle& app, GtkBackend& backend,
                               const std::string& label) {
    EXPECT_EQ(evaluate(backend, "main",
                       "return await window.__VK_INTERNALS__.invoke('plugin:window|create', "
                       "{options: {label: '" +
                           label + "', title: '" + label + "', url: 'index.html'}});"),
              "null");
    pump_until([&] { return app.get_webview_window(label).has_value(); });
    evaluate_until(backend, label, std::string(kAppAnswered));
  }

  testing::TempDir dir_;
  std::shared_ptr<ReaderHold> hold_ = std::make_shared<ReaderHold>();
};

// "call-big" sends a call of 1 Mi zeros; it is closed while its reader is
// held before the read, or while the reader reads it, by another page's
// `plugin:window|close` or by WM_DELETE_WINDOW. The close is carried out
// while the reader is held (had the main thread waited for the reader, the
// run would hang), a call still unread never reaches its command (an emit
// whose event nobody gets), and the main thread frees nothing of it: once
// read, another thread frees it.
TEST_F(WindowReleaseTest, AWindowClosedWhileItsLargeCallIsReadClosesAtOnce) {
  struct Case {
    const char* name;
    bool by_page;
    bool held;
  };
  const Case cases[] = {
      {"another page's close, the reader held", true, true},
      {"WM_DELETE_WINDOW, the reader held", false, true},
      {"another page's close while the call is read", true, false},
      {"WM_DELETE_WINDOW while the call is read", false, false},
  };
  struct Seen {
    bool closed = false;
    int emitted = 0;
    std::size_t main_bytes = 0;
    std::size_t other_bytes = 0;
  };
  std::vector<Seen> seen;
  int emitted = 0;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main", std::string(kAppAnswered));
    const auto listener = app.listen("from-closed", [&emitted](auto&&...) { ++emitted; });
    open_call_window(app, backend, "call-closer");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      open_call_window(app, backend, "call-big");
      hold_->reset(c.held);
      (void)evaluate(backend, "call-big",
                     "window.__VK_INTERNALS__.invoke('plugin:event|emit', {event: 'from-closed',"
                     " payload: new Array(" +
                         std::to_string(kZeros) + ").fill(0)}); return true;");
      ASSERT_TRUE(pump_until([&] { return hold_->large_reached() > 0; }));
      Seen one;
      {
        testing::FreeCount frees;
        if (c.by_page) {
          // The page is not awaited: its answer and the close race.
          (void)evaluate(backend, "call-closer",
                         "window.__VK_INTERNALS__.invoke('plugin:window|close',"
                         " {label: 'call-big'}); return true;");
        } else {
          GtkWindow* window = toplevel_titled("call-big");
          ASSERT_NE(window, nullptr);
          send_wm_delete_window(window);
        }
        one.closed = pump_until([&] { return !app.get_webview_window("call-big").has_value(); });
        hold_->open();
        // Its reply goes once the reader has dropped the call.
        pump_until([&] { return backend.open_replies() == 0; });
        if (!c.held) {
          // Read, then freed by another thread.
          EXPECT_TRUE(pump_until([&] { return frees.elsewhere().bytes >= kZerosTreeBytes; }))
              << frees.elsewhere().bytes;
        }
        settle(app);
        one.main_bytes = frees.here().bytes;
        one.other_bytes = frees.elsewhere().bytes;
      }
      one.emitted = std::exchange(emitted, 0);
      seen.push_back(one);
    }
    app.unlisten(listener);
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_FALSE(hold_->ran_out());
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(seen[i].closed);
    // Unread when the window closed, it never runs. (One read before the
    // close came may have run: that depends on the machine's speed.)
    if (cases[i].held) {
      EXPECT_EQ(seen[i].emitted, 0);
    }
    EXPECT_LT(seen[i].main_bytes, kZerosTreeBytes / 4)
        << "freed elsewhere: " << seen[i].other_bytes;
  }
}

// The reader hands a large call to the main thread after its window was
// destroyed and before the main thread comes to the call: the call is
// refused unrun (its emit reaches nobody), and another thread frees what it
// brought.
TEST_F(WindowReleaseTest, ACallReadJustBeforeItsWindowClosedIsRefusedUnrun) {
  int emitted = 0;
  bool closed = false;
  std::size_t main_blocks = 0;
  std::size_t other_blocks = 0;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main", std::string(kAppAnswered));
    const auto listener = app.listen("from-closed", [&emitted](auto&&...) { ++emitted; });
    open_call_window(app, backend, "call-big");
    hold_->reset(true);
    // The large call, then a small one behind it: the reader comes to the
    // small one once it has handed the large one on.
    (void)evaluate(backend, "call-big",
                   "window.__VK_INTERNALS__.invoke('plugin:event|emit', {event: 'from-closed',"
                   " payload: " +
                       kManyKeys +
                       "});"
                       "window.__VK_INTERNALS__.invoke('plugin:app|version'); return true;");
    ASSERT_TRUE(pump_until([&] { return hold_->large_reached() > 0; }));
    // Both calls are with the window (their replies held).
    ASSERT_TRUE(pump_until([&] { return backend.open_replies() == 2; }));
    {
      testing::FreeCount frees;
      // The window goes (its page and web process with it), and the main
      // loop does not run until the reader has handed the call on: the
      // framework drops the window only from the loop, so its reader goes
      // on reading.
      GtkWindow* window = toplevel_titled("call-big");
      ASSERT_NE(window, nullptr);
      gtk_widget_destroy(GTK_WIDGET(window));
      hold_->open();
      ASSERT_TRUE(hold_->wait_small_reached());
      closed = pump_until([&] { return !app.get_webview_window("call-big").has_value(); });
      EXPECT_TRUE(pump_until([&] { return frees.elsewhere().blocks >= kKeys; }))
          << frees.elsewhere().blocks;
      settle(app);
      main_blocks = frees.here().blocks;
      other_blocks = frees.elsewhere().blocks;
    }
    app.unlisten(listener);
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  EXPECT_TRUE(closed);
  EXPECT_EQ(emitted, 0);
  EXPECT_LT(main_blocks, kKeys / 10) << "freed elsewhere: " << other_blocks;
}

// Calls from "main" with 256 Ki keys its command never reads: admitted to a
// main-thread command or a builtin and answered at once, or refused by the
// command's own parameter check. Each is answered as it would be without
// them, and the main thread frees none of them: another thread does.
TEST_F(WindowReleaseTest, AnAnsweredCallsUnreadArgumentsAreFreedOffTheMainThread) {
  struct Case {
    const char* name;
    std::string command;
    std::string extra;   // script statements on `args`
    std::string answer;  // how the page sees the answer
  };
  const Case cases[] = {
      {"a main-thread command", "vk_paths", "", "typeof value.root"},
      {"a builtin", "plugin:app|version", "", "typeof value"},
      {"the host's architecture", "host_arch", "", "typeof value"},
      {"refused by its parameter check", "save_session_file", "args.name = 5; args.json = '{}';",
       "'refused'"},
  };
  const std::string expected[] = {R"("string")", R"("string")", R"("string")", R"("refused")"};
  struct Seen {
    std::string answer;
    std::size_t main_blocks = 0;
    std::size_t other_blocks = 0;
  };
  std::vector<Seen> seen;
  const auto outcome = run([&](const framework::AppHandle& app, GtkBackend& backend) {
    evaluate_until(backend, "main", std::string(kAppAnswered));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(evaluate(backend, "main",
                         "window.args = " + kManyKeys + "; const args = window.args; " + c.extra +
                             " return true;"),
                "true");
      Seen one;
      testing::FreeCount frees;
      one.answer = evaluate(backend, "main",
                            "try { const value = await window.__VK_INTERNALS__.invoke('" +
                                c.command + "', window.args); return " + c.answer +
                                "; } catch (e) { return typeof e === 'string' && "
                                "e.includes('name') ? 'refused' : e; }");
      EXPECT_TRUE(pump_until([&] { return frees.elsewhere().blocks >= kKeys; }))
          << frees.elsewhere().blocks;
      one.main_blocks = frees.here().blocks;
      one.other_blocks = frees.elsewhere().blocks;
      seen.push_back(std::move(one));
    }
    app.exit(0);
  });
  EXPECT_EQ(outcome.exit_code, 0);
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(seen[i].answer, expected[i]);
    EXPECT_LT(seen[i].main_blocks, kKeys / 10) << "freed elsewhere: " << seen[i].other_blocks;
  }
}

}  // namespace
}  // namespace vk::app
