// What a real WebKitGTK window (on the virtual display
// tests/support/xvfb_session gives the program) holds for its page, under
// small bounds: the event text kept for a page whose script is stuck (its
// piece requests held back by the test), the events beyond it and their
// producers, a page that stalls, a streamed answer nobody takes, an answer
// the page cannot read, and what a window holds for a first page that never
// commits.
//
// Every wait pumps the GLib main context and is bounded by a limit only a
// hang exceeds; no verdict depends on how fast the machine is.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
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

// The payload of an event the page takes in pieces: a string of 600 KiB
// and `more` characters.
constexpr std::size_t kLarge = std::size_t{600} << 10;
std::string large_payload(std::size_t more = 0) {
  return "\"" + std::string(kLarge + more, 'x') + "\"";
}

class GtkWindowBoundsTest : public ::testing::Test {
 protected:
  ~GtkWindowBoundsTest() override {
    for (std::thread& thread : streams_) testing::join_within(thread, "a streamed answer");
  }

  // The application on a real back end with these windows (app pages unless
  // their URL says otherwise), started. "echo" answers its `data`; "raw"
  // answers its `text` as it is, JSON or not; "stream" streams 8 MiB.
  void start(std::vector<WindowSettings> windows, GtkBackendOptions options) {
    start_gtk_test_app(
        std::move(windows), std::move(options),
        [](std::string_view) {
          return AssetResponse{200, "text/html; charset=utf-8",
                               "<!doctype html><title>app</title><body>app</body>", std::nullopt};
        },
        [this](Invocation& invocation, const nlohmann::json& args) {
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

  // The page of that window notes the sizes of the "ev" events it gets.
  void listen(std::string_view label) {
    evaluate(label,
             "window.got = [];"
             "window.__VK_INTERNALS__.listen('ev', e => window.got.push(e.payload.length));"
             "return true;");
  }
  // What the page of that window got once it has `count` events.
  std::string got(std::string_view label, std::size_t count) {
    return evaluate_until(
        label, "return window.got.length >= " + std::to_string(count) + " && window.got;");
  }
  bool room() { return app_->handle().wait_for_event_room(0ms); }

  GtkBackend* backend_ = nullptr;
  std::unique_ptr<App> app_;
  // The gates of the streams made, open.
  std::vector<std::shared_ptr<StreamGate>> streamed_;
  std::vector<std::thread> streams_;
};

// A page that takes nothing keeps at most the store's worth of events: the
// rest wait in its window, in order, and hold their producers back, while
// another window's events and the page's own calls go on. Once the page
// takes again, every event arrives whole and in order, and the producers
// have room.
TEST_F(GtkWindowBoundsTest, EventsBeyondTheStoreWaitInTheWindowAndHoldTheirProducersBack) {
  GtkBackendOptions options;
  options.page_limits.event_store_bytes = std::size_t{1} << 20;
  WindowSettings other;
  other.label = "other";
  start({WindowSettings{}, other}, std::move(options));
  testing::wait_loaded(*backend_, "main");
  testing::wait_loaded(*backend_, "other");
  listen("main");
  listen("other");
  testing::hold_piece_requests(*backend_, "main");
  const AppHandle app = app_->handle();
  ASSERT_TRUE(room());
  // One fits the store; nine wait (5.4 MiB, more than the events' room).
  std::string sizes;
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(app.emit_to("main", "ev", large_payload(i)));
    sizes += (i == 0 ? "[" : ",") + std::to_string(kLarge + i);
  }
  settle();
  EXPECT_FALSE(room());

  EXPECT_TRUE(app.emit_to("other", "ev", large_payload()));
  EXPECT_TRUE(app.emit_to("other", "ev", "\"small\""));
  EXPECT_EQ(got("other", 2), "[" + std::to_string(kLarge) + ",5]");
  EXPECT_EQ(evaluate("main", "return await window.__VK_INTERNALS__.invoke('echo', {data: 7});"),
            "7");
  EXPECT_FALSE(room());

  testing::release_piece_requests(*backend_, "main");
  EXPECT_EQ(got("main", 10), sizes + "]");
  EXPECT_TRUE(testing::pump_until([&] { return room(); }));
}

// A page that takes no piece for the stall's length while events wait for it
// has stalled: the events waiting and those kept for it are dropped and its
// producers go on; until it takes a piece again, what comes beyond the store
// is dropped too. Once it takes again, events reach it as before.
TEST_F(GtkWindowBoundsTest, APageThatStallsLosesItsEventsAndHoldsNoProducerBack) {
  GtkBackendOptions options;
  options.page_limits.event_store_bytes = std::size_t{1} << 20;
  options.page_limits.stall = 300ms;
  start({WindowSettings{}}, std::move(options));
  testing::wait_loaded(*backend_, "main");
  listen("main");
  testing::hold_piece_requests(*backend_, "main");
  const AppHandle app = app_->handle();
  // Handed to the window in one turn of the main loop: none of the stall
  // passes between them.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(app.emit_to("main", "ev", large_payload()));
  settle();
  EXPECT_FALSE(room());
  EXPECT_TRUE(testing::pump_until([&] { return room(); }));

  // Stalled: the first fits the empty store, the second is dropped.
  EXPECT_TRUE(app.emit_to("main", "ev", large_payload(1)));
  EXPECT_TRUE(app.emit_to("main", "ev", large_payload(2)));
  settle();
  EXPECT_TRUE(room());
  // What the page takes now: only the one stored, then what comes after.
  testing::release_piece_requests(*backend_, "main");
  EXPECT_TRUE(app.emit_to("main", "ev", "\"after\""));
  EXPECT_EQ(got("main", 2), "[" + std::to_string(kLarge + 1) + ",5]");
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
