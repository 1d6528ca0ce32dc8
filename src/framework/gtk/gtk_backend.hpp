#pragma once
// The window back end on WebKitGTK 4.1 (GTK 3): real windows with a webview
// each, the GLib main context as the main-thread loop, the application's own
// scheme ("vk://localhost/...") served from the framework's asset handler, and
// the page bridge `window.__VK_INTERNALS__` (invoke, listen, unlisten) over a
// script-message channel with reply that only the top frame can reach.
//
// The trust boundary: scripts the shell evaluates and events it delivers reach
// a webview only while its committed page is of the application's own scheme
// (the rule the IPC gate applies to calls); for any other page they are
// dropped. An app page shows only at the top of a window, never in a frame.
// The scheme serves only its one origin, and no subresource to a page of
// another. Every response on the scheme carries its Content-Type header.
// Page messages are read off the main thread, by a reader of each window's
// own, and dispatched on it in order; what they brought is freed off it too,
// and a window's close waits for neither. Answers and events larger than one
// message go to the page in pieces, between which the main loop runs; each
// is kept for the page it was made for and dropped when another commits.
// What a window holds for its page's events is bounded (PageLimits): beyond
// it they are dropped and the page is told how many once it takes again, so
// no producer waits for one page; a streamed answer whose page takes
// nothing for long is cancelled. No page downloads a file: every download is refused.
//
// No toolkit type appears in this header, so callers (the program, tests)
// include it without pulling GTK in; only this target links GTK.
//
// Threads: `post` is thread-safe and never waits; everything else runs on the
// thread that made the back end, which must run its loop.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "framework/backend.hpp"
#include "framework/bridge/channel_protocol.hpp"
#include "framework/gtk/scheme_rule.hpp"

namespace vk::framework {

// How much of one window's page calls the back end holds at once.
struct PageCallLimits {
  // Call texts waiting to be read: beyond them a call is refused, and the
  // next part of a large call waits (the page is held back) until the call
  // so far fits.
  std::size_t waiting_bytes = std::size_t{256} << 20;
  std::size_t waiting_calls = 4096;
  // Calls read and handed on but not yet answered (by the size of their
  // text): while they fill this, the reader reads no further call. One call
  // alone is always let through.
  std::size_t in_flight_bytes = std::size_t{128} << 20;
  std::size_t in_flight_calls = 4096;
  // How long the reader waits for calls in flight to be answered before it
  // refuses the next one (kTooManyCallsWaiting).
  std::chrono::milliseconds in_flight_wait = std::chrono::seconds(60);
};

// What a window holds for its page at most, and when a page that takes
// nothing has stalled.
struct PageLimits {
  // Scripts and events held for a window's first page until it commits:
  // what comes beyond them is dropped (`eval` answers false).
  std::size_t held_items = 1024;
  std::size_t held_bytes = std::size_t{128} << 20;
  // What a window holds for its page's events: the text of large events
  // until the page has taken them, and every event until the page has
  // dispatched it (one event alone always goes). Beyond it, events are
  // dropped until the page takes again, and it is then told how many
  // (bridge::kEventsLost).
  std::size_t event_store_bytes = bridge::kEventStoreBytes;
  // A streamed answer whose page takes no piece for this long while its
  // producer waits is cancelled.
  std::chrono::milliseconds stall = bridge::kPageStall;
};

struct GtkBackendOptions {
  // The web engine's processes run in a sandbox (bubblewrap). Only tests in
  // containers that cannot start one turn it off.
  bool sandbox = true;
  // Fake camera and microphone devices in the web engine, so user-media
  // requests can be made on machines without any (tests).
  bool mock_capture_devices = false;
  // Every window's icon: `width` x `height` pixels, RGBA, row by row. None
  // when empty or when the sizes do not match.
  struct Icon {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba;
  };
  Icon icon;
  // Written on standard error, as a line of its own, when the connection to
  // the display is lost (the X server ended, or another client had it cut,
  // as `xkill` does): the toolkit then ends the process at once, status 1,
  // with no exit sequence. Nothing when empty. The first back end made in
  // the process sets it.
  std::string display_lost_line;
  // Tests: called on a window's own reader thread before it reads each call
  // the window's page made, with the window's label and the call's size in
  // bytes. It may block: that window's reader waits, no other window's.
  std::function<void(std::string_view label, std::size_t bytes)> before_read;
  // Tests: called on the main thread with the URL of each download a page
  // started, once it has been refused.
  std::function<void(std::string_view uri)> download_refused;
  // Tests: called on the main thread with a window's label and the id of
  // each large answer or event its store of pieces keeps.
  std::function<void(std::string_view label, std::uint64_t id)> piece_kept;
  // How much of each window's calls is held at once (tests make it small).
  PageCallLimits call_limits;
  // How much each window holds for its page (tests make it small).
  PageLimits page_limits;
  // Tests: called on the main thread with a window's label when a streamed
  // answer its page took nothing of for PageLimits::stall has left its store.
  std::function<void(std::string_view label)> stream_stalled;
  // Tests: each dialog a page opens (alert, confirm, prompt) comes here, with
  // the window's label and a function that closes it, instead of being
  // shown; the page runs nothing until it is closed. Main thread.
  std::function<void(std::string_view label, std::function<void()> close)> script_dialog;
  // Tests: called on the main thread with a window's label each time its
  // page is held back (the next part of its call waits for room).
  std::function<void(std::string_view label)> calls_held_back;
};

class GtkBackend final : public WindowBackend {
 public:
  // Opens the display (DISPLAY or WAYLAND_DISPLAY); fails with a sentence that
  // names the display ("cannot open display :99") when it cannot be opened.
  // Call on the thread that will be the main thread.
  [[nodiscard]] static Expected<std::unique_ptr<GtkBackend>, std::string> create(
      GtkBackendOptions options = {});
  ~GtkBackend() override;
  GtkBackend(const GtkBackend&) = delete;
  GtkBackend& operator=(const GtkBackend&) = delete;

  // An answer of the page: the value's JSON text, or the exception's message.
  using ScriptResult = Expected<std::string, std::string>;
  using ScriptCallback = std::function<void(ScriptResult)>;

  // Runs `body` as the body of an async function in the page of that window,
  // whatever its origin (drivers and tests; the shell's own scripts go through
  // BackendWindow::eval), and hands its awaited result (as JSON text) to
  // `done`, on the main thread. Main thread. False when no such window exists.
  bool evaluate(std::string_view label, const std::string& body, ScriptCallback done);
  // The same in the world of the channel script, which alone reaches the
  // window's message channel (tests: what a page's renderer could send).
  bool evaluate_on_channel(std::string_view label, const std::string& body, ScriptCallback done);
  // Runs `body` as evaluate does, again every `interval_ms` while its answer
  // is not the JSON text "true", at most `retries` times more; then calls
  // `done` on the main thread, whether the answer came or the retries ran
  // out. Nothing is called when the window does not exist. Main thread.
  void evaluate_until_true(std::string label, std::string body, int retries, unsigned interval_ms,
                           std::function<void()> done);
  // Writes the visible part of that window's page as a PNG file; `done` gets
  // the outcome on the main thread. Main thread.
  bool snapshot(std::string_view label, std::string png_path,
                std::function<void(Expected<void, std::string>)> done);
  // Loads `html` into that window as if served from `base_uri` (tests).
  bool load_html(std::string_view label, std::string_view html, std::string_view base_uri);
  // Loads `uri` into that window, as the user would (tests).
  bool load_uri(std::string_view label, std::string_view uri);
  // Runs `done` once the window's current page has finished loading (at once
  // when it has). Main thread.
  bool when_loaded(std::string_view label, std::function<void()> done);
  // Moves and resizes that window (logical pixels; tests: pages have no
  // command for it). Takes effect from the loop. Main thread.
  bool place_window(std::string_view label, int x, int y, int width, int height);
  // What that window holds now for its page's events (tests); none when no
  // such window exists. Main thread.
  [[nodiscard]] std::optional<bridge::PageEvents::Held> page_events(std::string_view label) const;

  // How many page calls, of every window, still hold their reply: each is
  // answered, or refused once dropped, and released (tests). Any thread.
  [[nodiscard]] std::size_t open_replies() const;

  // WindowBackend.
  void attach(BackendHost& host) override;
  [[nodiscard]] std::size_t end_threads(std::chrono::milliseconds bound) override;
  bool post(UniqueFunction<void()> task) override;
  void run() override;
  void quit() override;
  void run_pending() override;
  Expected<std::unique_ptr<BackendWindow>, std::string> create_window(
      const WindowSettings& settings) override;
  [[nodiscard]] std::vector<MonitorInfo> monitors() const override;
  [[nodiscard]] Expected<PhysicalPosition, std::string> cursor_position() const override;

  class Impl;

 private:
  explicit GtkBackend(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::framework
