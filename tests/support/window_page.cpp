#include "support/window_page.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "support/eventually.hpp"

namespace vk::testing {

using framework::GtkBackend;
using namespace std::chrono_literals;

namespace {

// The test in which a wait ran out its bound. What they all stand on (the
// page bridge, say) is then likely broken, so the test's later waits give up
// at once instead of each waiting out a bound of its own: a broken bridge
// fails the test in about one bound.
const ::testing::TestInfo*& hung_test() {
  static const ::testing::TestInfo* hung = nullptr;
  return hung;
}

bool hung_before() {
  const auto* current = ::testing::UnitTest::GetInstance()->current_test_info();
  return current != nullptr && hung_test() == current;
}

void note_hung() { hung_test() = ::testing::UnitTest::GetInstance()->current_test_info(); }

// When a wait begun now gives up.
std::chrono::steady_clock::time_point wait_deadline() {
  const auto now = std::chrono::steady_clock::now();
  return hung_before() ? now : now + kHangBound;
}

}  // namespace

bool pump_until(const std::function<bool()>& done) {
  const auto deadline = wait_deadline();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      note_hung();
      return false;
    }
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) std::this_thread::sleep_for(2ms);
  }
  return true;
}

namespace {

std::string evaluate_in(GtkBackend& backend, std::string_view label, const std::string& body,
                        bool on_channel) {
  // The answer lands in shared state: one that comes after the bound (or when
  // the window goes) must not write into a frame that has returned.
  auto result = std::make_shared<std::optional<GtkBackend::ScriptResult>>();
  auto done = [result](GtkBackend::ScriptResult r) { *result = std::move(r); };
  if (!(on_channel ? backend.evaluate_on_channel(label, body, done)
                   : backend.evaluate(label, body, done))) {
    ADD_FAILURE() << "no window " << label;
    return "null";
  }
  if (!pump_until([&] { return result->has_value(); })) {
    ADD_FAILURE() << "no answer to " << body;
    return "null";
  }
  if (!**result) {
    ADD_FAILURE() << body << ": " << (*result)->error();
    return "null";
  }
  return ***result;
}

}  // namespace

std::string evaluate(GtkBackend& backend, std::string_view label, const std::string& body) {
  return evaluate_in(backend, label, body, false);
}

std::string evaluate_on_channel(GtkBackend& backend, std::string_view label,
                                const std::string& body) {
  return evaluate_in(backend, label, body, true);
}

std::string evaluate_until(GtkBackend& backend, std::string_view label, const std::string& body) {
  // An evaluation that meets a page being replaced may never be answered (the
  // web engine drops it with the old document), so a new one goes out every
  // poll while the old ones stay free to answer.
  auto answer = std::make_shared<std::optional<std::string>>();
  const auto deadline = wait_deadline();
  while (std::chrono::steady_clock::now() < deadline) {
    auto answered = std::make_shared<bool>(false);
    (void)backend.evaluate(label, body, [answer, answered](GtkBackend::ScriptResult r) {
      *answered = true;
      if (r && *r != "null" && *r != "false" && !answer->has_value()) *answer = std::move(*r);
    });
    const auto poll = std::chrono::steady_clock::now() + 1s;
    pump_until([&] { return *answered || std::chrono::steady_clock::now() >= poll; });
    if (answer->has_value()) return **answer;
    const auto pause = std::chrono::steady_clock::now() + 50ms;
    pump_until([&] { return answer->has_value() || std::chrono::steady_clock::now() >= pause; });
    if (answer->has_value()) return **answer;
  }
  note_hung();
  ADD_FAILURE() << "never answered: " << body;
  return "null";
}

void wait_loaded(GtkBackend& backend, std::string_view label) {
  // Shared state for the same reason as in evaluate.
  auto loaded = std::make_shared<bool>(false);
  ASSERT_TRUE(backend.when_loaded(label, [loaded] { *loaded = true; }));
  ASSERT_TRUE(pump_until([&] { return *loaded; })) << label << " never loaded";
}

void hold_piece_requests(GtkBackend& backend, std::string_view label) {
  // On the channel's prototype: the channel script holds the channel
  // object itself.
  EXPECT_EQ(
      evaluate_on_channel(
          backend, label,
          "const owner = Object.getPrototypeOf(window.webkit.messageHandlers.vkIpc);"
          "if (!window.__vkHeldRequests) {"
          "  window.__vkHeldRequests = [];"
          "  window.__vkPost = owner.postMessage;"
          "  owner.postMessage = function (message) {"
          "    const post = () => window.__vkPost.call(this, message);"
          "    if (!window.__vkHeldRequests || String(message).charAt(0) !== '<') return post();"
          "    return new Promise(r => window.__vkHeldRequests.push(() => r(post())));"
          "  };"
          "}"
          "return true;"),
      "true");
}

void release_piece_requests(GtkBackend& backend, std::string_view label) {
  EXPECT_EQ(evaluate_on_channel(backend, label,
                                "const held = window.__vkHeldRequests || [];"
                                "window.__vkHeldRequests = null;"
                                "held.forEach(send => send());"
                                "return true;"),
            "true");
}

MainLoopGaps::MainLoopGaps() : last_(std::chrono::steady_clock::now()) {
  source_ = g_timeout_add(
      1,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<MainLoopGaps*>(data);
        const auto now = std::chrono::steady_clock::now();
        self->longest_ = std::max(self->longest_, now - self->last_);
        self->last_ = now;
        return G_SOURCE_CONTINUE;
      },
      this);
}

MainLoopGaps::~MainLoopGaps() { g_source_remove(source_); }

long MainLoopGaps::longest_ms() const {
  const auto longest = std::max(longest_, std::chrono::steady_clock::now() - last_);
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count());
}

void settle(const framework::AppHandle& app) {
  auto ran = std::make_shared<bool>(false);
  ASSERT_TRUE(app.run_on_main_thread([ran] { *ran = true; }));
  ASSERT_TRUE(pump_until([&] { return *ran; }));
}

}  // namespace vk::testing
