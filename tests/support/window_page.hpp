#pragma once
// Driving the page of a real WebKitGTK window from a test (on the virtual
// display tests/support/xvfb_session gives it). Every wait runs the GLib main
// context itself, on the thread that made the back end, and is bounded by
// kHangBound; what does not happen within it is a test failure. Once a wait
// of a test ran out its bound, the test's later waits give up at once.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/gtk/gtk_backend.hpp"

namespace vk::testing {

// Runs the main context until `done` holds; false when the bound ran out.
bool pump_until(const std::function<bool()>& done);

// The awaited result of `body` (an async function's body) in that window, as
// JSON text; a missing window, no answer or an exception fails the test and
// gives "null".
std::string evaluate(framework::GtkBackend& backend, std::string_view label,
                     const std::string& body);

// As evaluate, in the world of the window's channel script, which alone can
// send on its message channel.
std::string evaluate_on_channel(framework::GtkBackend& backend, std::string_view label,
                                const std::string& body);

// Evaluates `body` until it answers something other than null or false, and
// gives that answer; "null" and a test failure when it never does.
std::string evaluate_until(framework::GtkBackend& backend, std::string_view label,
                           const std::string& body);

// Returns once the window's current page has loaded (a test failure if it
// never does).
void wait_loaded(framework::GtkBackend& backend, std::string_view label);

// Holds back the piece requests the window's channel script sends, as a
// page whose script is stuck would: none reaches the window until
// `release_piece_requests`, which sends the ones held in the order made and
// lets later ones through.
void hold_piece_requests(framework::GtkBackend& backend, std::string_view label);
void release_piece_requests(framework::GtkBackend& backend, std::string_view label);

// The longest gap between two ticks of a 1 ms timer on the GLib main
// context, from construction on: how long the main loop stood still while
// the test pumped it. Main thread; a measure to report, never to judge.
class MainLoopGaps {
 public:
  MainLoopGaps();
  ~MainLoopGaps();
  MainLoopGaps(const MainLoopGaps&) = delete;
  MainLoopGaps& operator=(const MainLoopGaps&) = delete;

  // The longest gap so far, the one still open included, in milliseconds.
  [[nodiscard]] long longest_ms() const;

 private:
  std::chrono::steady_clock::time_point last_;
  std::chrono::steady_clock::duration longest_{};
  unsigned source_ = 0;
};

// Runs the main-thread work queued so far: what the framework queued before
// this returns (events, scripts) has been handed to the web engine, whose
// page runs it before any later evaluation.
void settle(const framework::AppHandle& app);

}  // namespace vk::testing
