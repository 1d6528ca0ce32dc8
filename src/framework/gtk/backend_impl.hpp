#pragma once
// What the WebKitGTK back end's parts share: the web context every webview
// uses, the host, the main-thread queue and the windows by label. Internal to
// the back end's folder. Main thread, but `queue_`, which is thread-safe.
#include <glib.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "framework/gtk/call_reader.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/gtk/main_queue.hpp"

namespace vk::framework {
namespace gtk {

// The script world that alone can reach a window's message channel. Its
// script runs in the top frame only, so a frame inside a page (possibly from
// elsewhere) has no channel at all and cannot call as the page that holds it.
inline constexpr const char* kChannelWorld = "vk-bridge";

}  // namespace gtk

class GtkBackend::Impl {
 public:
  class Window;

  explicit Impl(GtkBackendOptions options);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  GtkBackendOptions options_;
  BackendHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<gtk::MainQueue> queue_ = std::make_shared<gtk::MainQueue>();
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::map<std::string, Window*, std::less<>> windows_;
  // The threads closed windows left at work (a reader finishing the call it
  // was reading, a releaser freeing what calls brought): a close never waits
  // for them, the application's end does (end_threads, within the runtime's
  // shutdown bound).
  std::shared_ptr<gtk::WindowThreads> window_threads_ = std::make_shared<gtk::WindowThreads>();
  // The page calls whose reply is still held (tests). Shared with the calls.
  std::shared_ptr<std::atomic<std::size_t>> open_replies_ =
      std::make_shared<std::atomic<std::size_t>>(0);
};

}  // namespace vk::framework
