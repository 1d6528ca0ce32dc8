// What a real WebKitGTK window (on the virtual display
// tests/support/xvfb_session gives the program) holds for its page, under
// small bounds: the events kept for a page whose script is stuck (an alert
// the test leaves open), those dropped beyond the bound and
// how the page is told, a streamed answer nobody takes, an answer the page
// cannot read, and what a window holds for a first page that never commits.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds; no verdict depends on how fast the machine is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app.hpp"
#include "framework/gated_stream.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk_test_app.hpp"
#include "framework/invocation.hpp"
#include "support/http_test_server.hpp"
#include "support/wait.hpp"
#include "support/window_page.hpp"

namespace vk::framework {
namespace {

using namespace std::chrono_literals;

class GtkWindowBoundsTest : public ::testing::Test {
 protected:
  ~GtkWindowBoundsTest() override {
    for (std::thread& thread : streams_) testing::join_within(thread, "a streamed answer");
    for (auto& [label, close] : dialogs_) close();
  }

  // The application on a real back end with these windows (app pages unless
  // their URL says otherwise), started. "echo" answers its `data`; "raw"
  // answers its `text` as it is, JSON or not; "stream" streams 8 MiB;
  // "emit_to_self" emits "ev" with the payload "own" to the caller's window
  // and answers null.
  void start(std::vector<WindowSettings> windows, GtkBackendOptions options) {
    options.script_dialog = [this](std::string_view label, std::function<void()> close) {
      dialogs_[std::string(label)] = std::move(close);
    };
    start_gtk_test_app(
        std::move(windows), std::move(options),
        [](std::string_view) {
          return AssetResponse{200, "text/html; charset=utf-8",
                               "<!doctype html><title>app</title><body>app</body>", std::nullopt};
        },
        [this](Invocation& invocation, const nlohmann::json& args) {
          if (invocation.command() == "emit_to_self") {
            (void)invocation.app().emit_to(invocation.window_label().value_or(""), "ev", "\"own\"");
            std::move(invocation.responder()).resolve("null");
            return true;
          }
          if (invocation.command() == "raw") {
            std::move(invocation.responder()).resolve(args.at("text").get<std::string>());
            return true;
          }
          if (invocation.command() == "stream") {
            auto gate = std::make_shared<StreamGate>();
            gate->release.set_value();
            streamed_.push_back(gate);
            stream_from_a_thread(streams_, gate, std::move(invocation.responder()));
            return true;
          }
          return false;
        },
        backend_, app_);
  }

  std::string evaluate(std::string_view label, const std::string& body) {
    return testing::evaluate(*backend_, label, body);
  }
  std::string evaluate_until(std::string_view label, const std::string& body) {
    return testing::evaluate_until(*backend_, label, body);
  }
  void settle() { testing::settle(app_->handle()); }

  // The page of that window notes the sizes of the "ev" events it gets, and
  // the count of each `vk://events-lost`, from now on.
  void listen(std::string_view label) {
    evaluate(label,
             "window.got = [];"
             "if (window.listening) return true;"
             "window.listening = true;"
             "window.__VK_INTERNALS__.listen('ev', e => window.got.push(e.payload.length));"
             "window.__VK_INTERNALS__.listen('vk://events-lost',"
             "  e => window.got.push('lost ' + e.payload.count));"
             "return true;");
  }
  // What the page of that window got once it has `count` events.
  std::string got(std::string_view label, std::size_t count) {
    return evaluate_until(
        label, "return window.got.length >= " + std::to_string(count) + " && window.got;");
  }
  bool room() { return app_->handle().wait_for_event_room(0ms); }
  // The page of that window shows an alert, left open until `let_go`: it
  // runs nothing meanwhile.
  void make_busy(std::string_view label) {
    // Not waited for: its answer may come only once the alert is closed.
    EXPECT_TRUE(backend_->evaluate(label, "setTimeout(() => alert('busy'), 0); return true;",
                                   [](const GtkBackend::ScriptResult&) {}));
    EXPECT_TRUE(testing::pump_until([&] { return dialogs_.contains(label); }));
  }
  void let_go(std::string_view label) {
    auto found = dialogs_.find(label);
    ASSERT_NE(found, dialogs_.end());
    auto close = std::move(found->second);
    dialogs_.erase(found);
    close();
  }

  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  // The gates of the streams made, open.
  std::vector<std::shared_ptr<StreamGate>> streamed_;
  std::vector<std::thread> streams_;
  // The dialogs the pages left open, by window.
  std::map<std::string, std::function<void()>, std::less<>> dialogs_;
};

// A page that takes nothing for longer than a streamed answer's stall keeps
// every event that fits what its window holds for it, large events (taken
// in pieces) and small ones alike; beyond that bound the window drops them,
// holds no producer back and lets another window's events and calls go on.
// Once the page runs again it gets what was kept, in order, then the number
// lost as `vk://events-lost`, then what came later.
TEST_F(GtkWindowBoundsTest, ABusyPageKeepsWhatFitsItsWindowAndIsToldWhatItLost) {
  constexpr std::size_t kBound = std::size_t{4} << 20;
  GtkBackendOptions options;
  options.page_limits.event_store_bytes = kBound;
  options.page_limits.stall = 300ms;
  WindowSettings other;
  other.label = "other";
  start({WindowSettings{}, other}, std::move(options));
  testing::wait_loaded(*backend_, "main");
  testing::wait_loaded(*backend_, "other");
  const AppHandle app = app_->handle();
  struct Case {
    const char* name;
    std::size_t payload;
  };
  for (const Case& c : {Case{"1 MiB events", std::size_t{1} << 20},
                        Case{"200 KiB events", std::size_t{200} << 10}}) {
    SCOPED_TRACE(c.name);
    listen("main");
    listen("other");
    make_busy("main");

    constexpr std::size_t kSent = 30;
    for (std::size_t i = 0; i < kSent; ++i) {
      EXPECT_TRUE(app.emit_to("main", "ev", "\"" + std::string(c.payload + i, 'x') + "\""));
    }
    settle();
    EXPECT_TRUE(room());
    // Longer than a stream's stall: events are kept however long.
    const auto later = std::chrono::steady_clock::now() + 600ms;
    testing::pump_until([&] { return std::chrono::steady_clock::now() >= later; });
    EXPECT_TRUE(app.emit_to("main", "ev", "\"small\""));
    EXPECT_TRUE(app.emit_to("other", "ev", "\"" + std::string(c.payload, 'x') + "\""));
    EXPECT_EQ(got("other", 1), "[" + std::to_string(c.payload) + "]");
    EXPECT_EQ(evaluate("other", "return await window.__VK_INTERNALS__.invoke('echo', {data: 7});"),
              "7");

    const auto held = backend_->page_events("main");
    ASSERT_TRUE(held);
    EXPECT_LE(held->most_bytes, kBound);
    const std::uint64_t lost = held->lost;
    ASSERT_GT(lost, 1U) << held->bytes << " " << held->most_bytes << " " << held->scripts;
    ASSERT_LT(lost, kSent);
    let_go("main");
    // Told once the page takes again; what comes from then on is kept.
    EXPECT_TRUE(testing::pump_until([&] { return backend_->page_events("main")->lost == 0; }));
    EXPECT_TRUE(app.emit_to("main", "ev", "\"after\""));
    const std::size_t kept = kSent + 1 - lost;
    std::string expected = "[";
    for (std::size_t i = 0; i < kept; ++i) expected += std::to_string(c.payload + i) + ",";
    expected += "\"lost " + std::to_string(lost) + "\",5]";
    EXPECT_EQ(got("main", kept + 2), expected);
  }
}

// While one window's page runs nothing, a producer that waits for room
// broadcasts 140 events of 1 MiB, more than that window holds for its page:
// the producer is never held back by that page, another window's call that
// emits to itself is answered and its event delivered, and "main"'s streamed answer comes
// whole. The busy page, let go, is told what it lost.
TEST_F(GtkWindowBoundsTest, OneBusyPageHoldsBackNoOtherWindow) {
  WindowSettings busy_window;
  busy_window.label = "busy";
  WindowSettings other;
  other.label = "other";
  start({WindowSettings{}, busy_window, other}, GtkBackendOptions{});
  for (const char* label : {"main", "busy", "other"}) {
    testing::wait_loaded(*backend_, label);
    listen(label);
  }
  make_busy("busy");
  const AppHandle app = app_->handle();
  constexpr int kEvents = 140;
  std::atomic<int> emitted{0};
  std::thread producer([&] {
    const std::string payload = "\"" + std::string(std::size_t{1} << 20, 'x') + "\"";
    for (int i = 0; i < kEvents; ++i) {
      if (!app.wait_for_event_room(testing::kHangBound)) return;
      (void)app.emit("ev", payload);
      ++emitted;
    }
  });
  EXPECT_TRUE(testing::pump_until([&] { return emitted.load() == kEvents; }));
  testing::join_within(producer, "the producer");

  // Every event reached the windows whose pages take them.
  for (const char* label : {"main", "other"}) {
    EXPECT_EQ(evaluate_until(label, "return window.got.filter(n => n === 1048576).length === " +
                                        std::to_string(kEvents) + ";"),
              "true")
        << label;
  }

  // The other window's call that emits to itself, answered and its event
  // delivered while the busy page still runs nothing; how long it took is
  // reported, not judged (the goal lives with the benchmarks).
  const std::string took =
      evaluate("other",
               "const start = performance.now();"
               "const seen = new Promise(r => window.__VK_INTERNALS__.listen('ev',"
               "  e => { if (e.payload === 'own') r(); }));"
               "const answer = await window.__VK_INTERNALS__.invoke('emit_to_self', {});"
               "await seen;"
               "return answer === null && Math.round(performance.now() - start);");
  EXPECT_NE(took, "false");
  ::testing::Test::RecordProperty("other_emit_to_ms", took);
  EXPECT_EQ(evaluate("main",
                     "const text = await window.__VK_INTERNALS__.invoke('stream', {});"
                     "return text[0].length;"),
            std::to_string((std::size_t{8} << 20) + 6));
  const auto held = backend_->page_events("busy");
  ASSERT_TRUE(held);
  EXPECT_LE(held->most_bytes, bridge::kEventStoreBytes);
  EXPECT_GT(held->lost, 0U);
  let_go("busy");
  // What was kept, then the number lost.
  const std::size_t kept = kEvents - held->lost;
  EXPECT_EQ(evaluate_until("busy", "return window.got.length === " + std::to_string(kept + 1) +
                                       " && window.got[" + std::to_string(kept) + "];"),
            "\"lost " + std::to_string(held->lost) + "\"");
}

// A streamed answer whose page takes nothing for the stall's length is
// cancelled: its producer stops (the stream, and whatever it holds, goes),
// and the page's call is rejected once it asks again.
TEST_F(GtkWindowBoundsTest, AStreamWhosePageTakesNothingIsCancelled) {
  GtkBackendOptions options;
  options.page_limits.stall = 300ms;
  start({WindowSettings{}}, std::move(options));
  testing::wait_loaded(*backend_, "main");
  testing::hold_piece_requests(*backend_, "main");
  evaluate("main",
           "window.listing = window.__VK_INTERNALS__.invoke('stream', {})"
           "  .then(v => 'resolved', e => String(e));"
           "return true;");
  ASSERT_TRUE(testing::pump_until([&] { return !streamed_.empty(); }));
  EXPECT_TRUE(testing::pump_until([&] { return streamed_.front()->gone.load(); }));
  settle();
  testing::release_piece_requests(*backend_, "main");
  EXPECT_EQ(evaluate("main", "return await window.listing;"),
            "\"the answer could not be received\"");
}

// An answer the page bridge cannot read as JSON, small or in pieces, rejects
// its call rather than leaving it pending; the calls after it are answered.
TEST_F(GtkWindowBoundsTest, AnAnswerThePageCannotReadRejectsItsCall) {
  start({WindowSettings{}}, GtkBackendOptions{});
  testing::wait_loaded(*backend_, "main");
  EXPECT_EQ(evaluate("main",
                     "const invoke = window.__VK_INTERNALS__.invoke;"
                     "const settled = p => p.then(v => ['ok', v], e => ['error', String(e)]);"
                     "return [await settled(invoke('raw', {text: '{not json'})),"
                     "  await settled(invoke('raw', {text: '[' + 'x'.repeat(300000)})),"
                     "  await settled(invoke('echo', {data: 1}))];"),
            R"([["error","the answer could not be read"],)"
            R"(["error","the answer could not be read"],["ok",1]])");
}

// A window whose first page never commits holds what the shell sends it up
// to a number of items and of bytes: beyond either, `eval` answers false.
TEST_F(GtkWindowBoundsTest, WhatAWindowHoldsForItsFirstPageIsBounded) {
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  testing::HttpTestServer server([answered](const testing::ReceivedRequest&) {
    (void)answered.wait_for(testing::kHangBound);
    return testing::http_response("200 OK", "Content-Type: text/html\r\n", "<title>late</title>");
  });
  // The page is answered (and the server's thread let go) when the test ends.
  struct Answer {
    std::promise<void>& promise;
    ~Answer() { promise.set_value(); }
  } answer_at_end{answer};
  GtkBackendOptions options;
  options.page_limits.held_items = 8;
  options.page_limits.held_bytes = std::size_t{1} << 20;
  WindowSettings by_count;
  by_count.label = "by-count";
  by_count.url = server.url("/never");
  WindowSettings by_bytes = by_count;
  by_bytes.label = "by-bytes";
  start({by_count, by_bytes}, std::move(options));
  settle();
  const AppHandle app = app_->handle();
  struct Case {
    const char* label;
    std::size_t bytes;
    int taken;
  };
  for (const Case& c : {Case{"by-count", 8, 8}, Case{"by-bytes", std::size_t{300} << 10, 3}}) {
    // The back end's own window, to see what its `eval` answers.
    BackendWindow* window = nullptr;
    auto handle = app.get_webview_window(c.label);
    ASSERT_TRUE(handle) << c.label;
    handle->with_native(
        [&window](NativeWebview& native) { window = dynamic_cast<BackendWindow*>(&native); });
    settle();
    ASSERT_NE(window, nullptr) << c.label;
    std::vector<bool> taken;
    for (int i = 0; i <= c.taken; ++i) {
      taken.push_back(window->eval("window.x = '" + std::string(c.bytes, 'x') + "';"));
    }
    std::vector<bool> expected(static_cast<std::size_t>(c.taken), true);
    expected.push_back(false);
    EXPECT_EQ(taken, expected) << c.label;
  }
}

}  // namespace
}  // namespace vk::framework
