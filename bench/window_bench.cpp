// vk-window-bench: the WebKitGTK window while large texts cross it. A 1 ms
// timer ticks on the main loop, and each row is the longest gap between two
// of its ticks (goal: at most 50 ms) while
//   - a page's call with 64 MiB of arguments is in flight (the command
//     answers at once): receiving, reading and dispatching the message;
//   - a page's call is answered with 64 MiB (made off the main thread): the
//     answer's way to the page;
//   - an event of 64 MiB goes from emit to the page's listener;
//   - a page emits an event of 64 MiB (plugin:event|emit) and its own
//     listener takes it: the payload is written off the main thread;
//   - a listing of four 64 MiB documents (the document command itself) goes
//     to the page, which checks every length; this row also reports the
//     process's peak memory growth (VmHWM, reset before each repetition,
//     less the resident size then) against the largest document (goal: a
//     small multiple of it, not of the total). The web engine's own
//     processes, which hold the page's copy, are not counted;
//   - eight listings of one 64 MiB document at once, under the program's
//     budget for listings, with the same two measures;
//   - a page of another origin calls a command named by 60 MiB, and calls
//     one with 40 MiB of small values (20 Mi zeros): both are refused, the
//     first where the call is read, the second by the access layer, its
//     values freed off the main thread;
//   - a second window's page sends 40 MiB of small values (20 Mi zeros) and
//     the window is closed while its reader reads them: by the framework
//     (as another page's `plugin:window|close` does) or by the window
//     system's WM_DELETE_WINDOW; the row ends once the window is gone and
//     its call dropped;
//   - the page calls `vk_paths`, `plugin:app|version` or `host_arch` with
//     6 Mi keys they never read, and `save_session_file` with the same and
//     `name: 5`, which its parameter check refuses: answered (or refused)
//     at once, the keys freed off the main thread.
// The floor of each is the same with 1 KiB (64 keys): the loop's own jitter.
//
// Needs a display: tests/support/xvfb_session build/bin/vk-window-bench
#include <benchmark/benchmark.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/desktop/document_commands.hpp"
#include "app/desktop/shell_services.hpp"
#include "app/shell_commands.hpp"
#include "framework/app.hpp"
#include "framework/command_table.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/invocation.hpp"

// Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace vk::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool pump_until(const std::function<bool()>& done, Clock::duration bound = 120s) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The main loop's ticks: the longest gap between two, since `start`.
struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  guint source = 0;

  void start() {
    last = Clock::now();
    longest = {};
    source = g_timeout_add(
        1,
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Ticker*>(data);
          const auto now = Clock::now();
          self->longest = std::max(self->longest, now - self->last);
          self->last = now;
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  void stop() {
    const auto now = Clock::now();
    longest = std::max(longest, now - last);
    g_source_remove(source);
  }
};

// A kibibyte count of /proc/self/status ("VmRSS", "VmHWM").
long status_kib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// Resets the peak resident size to the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// One window of the framework on WebKitGTK, with the commands the rows call:
// "large_call" answers true; "large_answer" answers the prepared text, from a
// worker; "list_chart_files" is the document command, over `documents`, and
// "vk_paths", "host_arch" and "save_session_file" the program's, on the main
// thread.
class Harness {
 public:
  explicit Harness(const std::filesystem::path& documents = {},
                   framework::GtkBackendOptions options = {}) {
    table_.add("vk_paths", framework::CommandKind::Sync, &app::vk_paths);
    table_.add("host_arch", framework::CommandKind::Sync, &app::host_arch);
    table_.add("save_session_file", framework::CommandKind::Sync, &app::save_session_file);
    auto made = framework::GtkBackend::create(std::move(options));
    if (!made) {
      error_ = made.error();
      return;
    }
    backend_ = made->get();
    framework::Builder builder;
    builder.backend(std::move(*made));
    if (!documents.empty()) builder.paths({std::nullopt, documents, std::nullopt});
    builder.manage(
        std::make_unique<app::ShellServices>(std::make_shared<platform::RecordingOpener>()));
    builder.invoke_handler([this](framework::Invocation& invocation) {
      if (invocation.command() == "large_call") {
        std::move(invocation.responder()).resolve("true");
        return true;
      }
      if (invocation.command() == "large_answer") {
        framework::dispatch_async(std::move(invocation), [this](framework::Invocation call) {
          std::move(call.responder()).resolve(answer_);
        });
        return true;
      }
      if (invocation.command() == "list_chart_files") {
        framework::dispatch_async(std::move(invocation), &app::list_chart_files);
        return true;
      }
      return table_.dispatch(invocation);
    });
    framework::FrameworkContext context;
    context.windows = {framework::WindowSettings{}};
    // The page may emit (the framework's own event commands) and ask the
    // version, nothing else.
    context.access = [](const framework::AccessRequest& request) -> framework::AccessDecision {
      if (request.command == "plugin:event|emit" || request.command == "plugin:app|version") {
        return std::vector<std::uint64_t>{};
      }
      return framework::default_access_decision(request);
    };
    context.assets = [](std::string_view) {
      return framework::AssetResponse{200, "text/html", "<!doctype html><title>bench</title>",
                                      std::nullopt};
    };
    app_ = builder.build(std::move(context));
    app_->start();
    bool loaded = false;
    backend_->when_loaded("main", [&loaded] { loaded = true; });
    if (!pump_until([&] { return loaded; })) error_ = "the page did not load";
  }

  [[nodiscard]] const std::string& error() const { return error_; }
  framework::App& app() { return *app_; }
  framework::GtkBackend& backend() { return *backend_; }
  void set_answer(std::string text) { answer_ = std::move(text); }

  // Shows a page of another origin in the window (on loopback, never
  // fetched); false when it does not come.
  bool go_remote() {
    (void)backend_->load_html("main", "<!doctype html><title>remote</title>",
                              "http://127.0.0.1:9/remote");
    // An evaluation that meets the page being replaced is dropped with the
    // old document and answered only once its script is garbage collected,
    // perhaps never: each poll waits for its own answer a second at most.
    return pump_until([this] {
      return evaluate("return location.origin + ' ' + document.readyState;", 1s) ==
             "\"http://127.0.0.1:9 complete\"";
    });
  }

  // The answer of `body` in the page of `label`, or "failed" when it throws
  // or gives no answer within `bound`.
  std::string evaluate(const std::string& body, Clock::duration bound = 120s,
                       std::string_view label = "main") {
    // Shared: an answer may come after the bound.
    auto result = std::make_shared<std::optional<framework::GtkBackend::ScriptResult>>();
    (void)backend_->evaluate(
        label, body, [result](const framework::GtkBackend::ScriptResult& r) { *result = r; });
    const bool answered = pump_until([&] { return result->has_value(); }, bound);
    return answered && **result ? ***result : std::string("failed");
  }

 private:
  std::string error_;
  framework::CommandTable table_;
  framework::GtkBackend* backend_ = nullptr;
  std::unique_ptr<framework::App> app_;
  std::string answer_;
};

// Measures each repetition: `prepare` just ahead of the ticker (it returns
// what went wrong, empty when nothing did), then `run` under it, which returns
// the page's answer; that must be `expected`.
template <class Prepare, class Run>
void measure(benchmark::State& state, const std::string& expected, Prepare prepare, Run run) {
  Ticker ticker;
  // The loop variable is the library's counter, never read.
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores)
  for (auto _ : state) {
    if (const std::string failed = prepare(); !failed.empty()) {
      return state.SkipWithError(failed.c_str());
    }
    ticker.start();
    const std::string answer = run();
    ticker.stop();
    if (answer != expected) {
      return state.SkipWithError(("the page answered " + answer.substr(0, 200)).c_str());
    }
    state.SetIterationTime(std::chrono::duration<double>(ticker.longest).count());
  }
}

// The page runs `body` under the ticker.
auto page_runs(Harness& harness, const std::string& body) {
  return [&harness, &body] { return harness.evaluate(body); };
}

std::string nothing_to_prepare() { return {}; }

// Whether the window is up and the page's `setup` (if any) answered true;
// skips the row when not.
bool ready(benchmark::State& state, Harness& harness, const std::string& setup = {}) {
  if (!harness.error().empty()) {
    state.SkipWithError(harness.error().c_str());
    return false;
  }
  if (!setup.empty() && harness.evaluate(setup) != "true") {
    state.SkipWithError("the page failed");
    return false;
  }
  return true;
}

void window_longest_tick_gap(benchmark::State& state) {
  const auto call_bytes = static_cast<std::size_t>(state.range(0));
  Harness harness;
  if (!ready(state, harness,
             "window.large = 'x'.repeat(" + std::to_string(call_bytes) + "); return true;")) {
    return;
  }
  const std::string body =
      "return await window.__VK_INTERNALS__.invoke('large_call', {data: window.large});";
  measure(state, "true", nothing_to_prepare, page_runs(harness, body));
}

void window_answer_tick_gap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Harness harness;
  if (!ready(state, harness)) return;
  harness.set_answer("\"" + std::string(bytes, 'x') + "\"");
  const std::string body = "return (await window.__VK_INTERNALS__.invoke('large_answer')).length;";
  measure(state, std::to_string(bytes), nothing_to_prepare, page_runs(harness, body));
}

void window_event_tick_gap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Harness harness;
  if (!ready(state, harness)) return;
  const std::string payload = "\"" + std::string(bytes, 'x') + "\"";
  // Each repetition's listener takes one event, then goes.
  const std::string listen =
      "window.got = new Promise(r => { const id = window.__VK_INTERNALS__.listen('large', e => {"
      "  window.__VK_INTERNALS__.unlisten(id); r(e.payload.length); }); }); return true;";
  std::string copy;
  measure(
      state, std::to_string(bytes),
      [&] {
        copy = payload;
        return harness.evaluate(listen) == "true" ? std::string() : "the page does not listen";
      },
      [&] {
        (void)harness.app().handle().emit("large", std::move(copy));
        return harness.evaluate("return await window.got;");
      });
}

void window_page_event_tick_gap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  Harness harness;
  if (!ready(state, harness,
             "window.large = 'x'.repeat(" + std::to_string(bytes) + "); return true;")) {
    return;
  }
  const std::string body =
      "const got = new Promise(r => { const id = window.__VK_INTERNALS__.listen('large',"
      "  e => { window.__VK_INTERNALS__.unlisten(id); r(e.payload.length); }); });"
      "await window.__VK_INTERNALS__.invoke('plugin:event|emit',"
      "  {event: 'large', payload: window.large});"
      "return await got;";
  measure(state, std::to_string(bytes), nothing_to_prepare, page_runs(harness, body));
}

// `listings` listings at once, each of `documents` documents of `bytes`.
void listing_rows(benchmark::State& state, int documents_per_listing, int listings) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  const int kDocuments = documents_per_listing;
  const std::filesystem::path documents =
      std::filesystem::temp_directory_path() / ("vk-window-bench-" + std::to_string(::getpid()));
  const std::filesystem::path charts = documents / "Velkor Orvane" / "Charts";
  std::filesystem::create_directories(charts);
  {
    // Quotation marks to escape, as a chart has.
    std::string text(bytes, 'x');
    for (std::size_t at = 0; at < bytes; at += 64) text[at] = '"';
    for (int i = 0; i < kDocuments; ++i) {
      std::ofstream(charts / ("chart-" + std::to_string(i) + ".json"), std::ios::binary) << text;
    }
  }
  {
    Harness harness(documents);
    if (ready(state, harness)) {
      std::string expected;
      for (int i = 0; i < listings; ++i) {
        expected += std::string(i == 0 ? "[" : ",") + "[" + std::to_string(kDocuments) + "," +
                    std::to_string(bytes * kDocuments) + "]";
      }
      expected += "]";
      const std::string body =
          "const lists = await Promise.all(Array.from({length: " + std::to_string(listings) +
          "}, () => window.__VK_INTERNALS__.invoke('list_chart_files')));"
          "return lists.map(list => [list.length, list.reduce((n, t) => n + t.length, 0)]);";
      long before_kib = 0;
      measure(
          state, expected,
          [&before_kib] {
            reset_peak();
            before_kib = status_kib("VmRSS");
            return std::string();
          },
          page_runs(harness, body));
      state.counters["peak_growth_MiB"] =
          static_cast<double>(status_kib("VmHWM") - before_kib) / 1024.0;
      state.counters["largest_document_MiB"] = static_cast<double>(bytes) / (1 << 20);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
}

void window_listing_tick_gap_and_memory(benchmark::State& state) { listing_rows(state, 4, 1); }

void window_eight_listings_tick_gap_and_memory(benchmark::State& state) {
  listing_rows(state, 1, 8);
}

// A page of another origin calls `command` (a script's value) with `args`
// (a script's value, made ahead) and is refused with `refusal`.
void remote_call_rows(benchmark::State& state, const std::string& command, const std::string& args,
                      const std::string& refusal) {
  Harness harness;
  if (!harness.error().empty()) return state.SkipWithError(harness.error().c_str());
  if (!harness.go_remote()) return state.SkipWithError("the remote page did not come");
  if (!ready(state, harness,
             "window.command = " + command + "; window.args = " + args + "; return true;")) {
    return;
  }
  const std::string body =
      "try { await window.__VK_INTERNALS__.invoke(window.command, window.args);"
      "  return 'answered'; } catch (e) { return e; }";
  measure(state, "\"" + refusal + "\"", nothing_to_prepare, page_runs(harness, body));
}

void window_remote_long_name_tick_gap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  remote_call_rows(state, "'x'.repeat(" + std::to_string(bytes) + ")", "{}",
                   "Command " + std::string(framework::kMaxCommandNameBytes, 'x') +
                       "\xE2\x80\xA6 not allowed by ACL");
}

void window_remote_small_values_tick_gap(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  remote_call_rows(state, "'large_call'",
                   "{values: new Array(" + std::to_string(bytes / 2) + ").fill(0)}",
                   "Command large_call not allowed by ACL");
}

// What a window manager sends when the user clicks a window's close button.
void send_wm_delete_window(GtkWindow* window) {
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
  if (surface == nullptr) return;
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

// A second window ("other") sends `bytes` of small values (zeros) to
// "large_call" and is closed once its reader has begun to read them: by
// the framework, or by WM_DELETE_WINDOW. Measured from the close until the
// window is gone and its call dropped.
void close_while_read_rows(benchmark::State& state, bool by_window_system) {
  const auto bytes = static_cast<std::size_t>(state.range(0));
  auto reached = std::make_shared<std::atomic<int>>(0);
  framework::GtkBackendOptions options;
  options.before_read = [reached](std::string_view label, std::size_t) {
    if (label == "other") ++*reached;
  };
  Harness harness({}, std::move(options));
  if (!ready(state, harness)) return;
  const framework::AppHandle app = harness.app().handle();
  measure(
      state, "\"closed\"",
      [&] {
        framework::WindowSettings other;
        other.label = "other";
        other.title = "bench-other";
        if (!app.create_window(other) ||
            !pump_until([&] { return app.get_webview_window("other").has_value(); })) {
          return std::string("the second window did not open");
        }
        bool loaded = false;
        (void)harness.backend().when_loaded("other", [&loaded] { loaded = true; });
        if (!pump_until([&] { return loaded; })) return std::string("its page did not load");
        *reached = 0;
        if (harness.evaluate("window.__VK_INTERNALS__.invoke('large_call', {values: new Array(" +
                                 std::to_string(bytes / 2) + ").fill(0)}); return true;",
                             120s, "other") != "true" ||
            !pump_until([&] { return reached->load() > 0; })) {
          return std::string("the call was not sent");
        }
        return std::string();
      },
      [&] {
        if (by_window_system) {
          if (GtkWindow* window = toplevel_titled("bench-other")) send_wm_delete_window(window);
        } else if (auto window = app.get_webview_window("other")) {
          window->close();
        }
        const bool gone = pump_until([&] {
          return !app.get_webview_window("other").has_value() &&
                 harness.backend().open_replies() == 0;
        });
        return std::string(gone ? "\"closed\"" : "failed");
      });
}

void window_close_while_read_tick_gap(benchmark::State& state) {
  close_while_read_rows(state, false);
}

void window_wm_delete_while_read_tick_gap(benchmark::State& state) {
  close_while_read_rows(state, true);
}

// The page calls `command` with `keys` keys it never reads (and `extra`,
// statements on `args`), which is answered `answer` (the page's value of
// `value`, or "refused" when it rejects).
void unread_keys_rows(benchmark::State& state, const std::string& command, const std::string& extra,
                      const std::string& answer, const std::string& expected) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path documents =
      std::filesystem::temp_directory_path() / ("vk-window-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(documents);
  {
    Harness harness(documents);
    if (ready(state, harness)) {
      const std::string make =
          "window.args = Object.fromEntries(Array.from({length: " + std::to_string(keys) +
          "}, (_, i) => ['k' + i, 0]));" + "const args = window.args;" + extra + " return true;";
      const std::string body = "try { const value = await window.__VK_INTERNALS__.invoke('" +
                               command + "', window.args); return " + answer +
                               "; } catch (e) { return 'refused'; }";
      measure(
          state, expected,
          [&] {
            return harness.evaluate(make) == "true" ? std::string()
                                                    : std::string("the page failed");
          },
          page_runs(harness, body));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
}

void window_unread_keys_vk_paths_tick_gap(benchmark::State& state) {
  unread_keys_rows(state, "vk_paths", "", "typeof value.root", "\"string\"");
}

void window_unread_keys_version_tick_gap(benchmark::State& state) {
  unread_keys_rows(state, "plugin:app|version", "", "typeof value", "\"string\"");
}

void window_unread_keys_host_arch_tick_gap(benchmark::State& state) {
  unread_keys_rows(state, "host_arch", "", "typeof value", "\"string\"");
}

void window_unread_keys_refused_save_tick_gap(benchmark::State& state) {
  unread_keys_rows(state, "save_session_file", "args.name = 5; args.json = '{}';", "'saved'",
                   "\"refused\"");
}

// A remote page's call: 1 KiB (the floor) and `large` bytes, seven
// single-pass repetitions.
void remote_rows(benchmark::internal::Benchmark* rows, std::int64_t large) {
  rows->Arg(1024)->Arg(large)->UseManualTime()->Iterations(1)->Repetitions(7)->Unit(
      benchmark::kMillisecond);
}

// Every row: 1 KiB (the floor) and 64 MiB, seven single-pass repetitions.
void tick_gap_rows(benchmark::internal::Benchmark* rows) {
  rows->Arg(1024)
      ->Arg(std::int64_t{64} << 20)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(7)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(window_longest_tick_gap)->Apply(tick_gap_rows);
BENCHMARK(window_answer_tick_gap)->Apply(tick_gap_rows);
BENCHMARK(window_event_tick_gap)->Apply(tick_gap_rows);
BENCHMARK(window_page_event_tick_gap)->Apply(tick_gap_rows);
BENCHMARK(window_eight_listings_tick_gap_and_memory)->Apply(tick_gap_rows);
BENCHMARK(window_listing_tick_gap_and_memory)->Apply(tick_gap_rows);
BENCHMARK(window_remote_long_name_tick_gap)->Apply([](benchmark::internal::Benchmark* rows) {
  remote_rows(rows, std::int64_t{60} << 20);
});
BENCHMARK(window_remote_small_values_tick_gap)->Apply([](benchmark::internal::Benchmark* rows) {
  remote_rows(rows, std::int64_t{40} << 20);
});
BENCHMARK(window_close_while_read_tick_gap)->Apply([](benchmark::internal::Benchmark* rows) {
  remote_rows(rows, std::int64_t{40} << 20);
});
BENCHMARK(window_wm_delete_while_read_tick_gap)->Apply([](benchmark::internal::Benchmark* rows) {
  remote_rows(rows, std::int64_t{40} << 20);
});

// 64 keys (the floor) and 6 Mi keys, seven single-pass repetitions.
void unread_keys_counts(benchmark::internal::Benchmark* rows) {
  rows->Arg(64)
      ->Arg(std::int64_t{6} << 20)
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(7)
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(window_unread_keys_vk_paths_tick_gap)->Apply(unread_keys_counts);
BENCHMARK(window_unread_keys_version_tick_gap)->Apply(unread_keys_counts);
BENCHMARK(window_unread_keys_host_arch_tick_gap)->Apply(unread_keys_counts);
BENCHMARK(window_unread_keys_refused_save_tick_gap)->Apply(unread_keys_counts);

}  // namespace
}  // namespace vk::bench

BENCHMARK_MAIN();
