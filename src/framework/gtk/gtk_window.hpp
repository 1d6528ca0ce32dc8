#pragma once
// One GTK window holding one webview, with the page bridge's channel: the
// shell's scripts and events for its pages, the page's calls to the
// framework, and large answers and events in pieces (bridge/
// channel_protocol.hpp). Owned by the framework; the widgets go when it goes,
// or earlier when the user closes the window. Main thread only.
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/bridge/channel_protocol.hpp"
#include "framework/gtk/backend_impl.hpp"
#include "framework/gtk/call_reader.hpp"

namespace vk::framework {

class GtkBackend::Impl::Window final : public BackendWindow, public NativeWebview {
 public:
  Window(Impl& impl, const WindowSettings& settings);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  // BackendWindow. Only a page of the application's own origin gets the
  // shell's scripts and events; for any other page they are dropped.
  bool unminimize() override;
  bool show() override;
  bool set_focus() override;
  bool eval(std::string_view script) override;
  bool set_load_script(std::string_view script) override;
  void deliver_event(std::string_view event, std::string_view payload) override;
  // Within what the window holds for its page's events, or dropped and
  // told to the page later (bridge::PageEvents); its producers never wait
  // for this page.
  void deliver_shared_event(std::string_view event,
                            const std::shared_ptr<const std::string>& payload) override;
  NativeWebview& native() override { return *this; }
  void close() override;
  [[nodiscard]] Expected<WindowState, std::string> state() const override;
  Expected<void, std::string> toggle_maximize() override;
  Expected<void, std::string> toggle_devtools() override;
  void print(PrintDone done) override;

  // NativeWebview.
  bool add_permission_handler(PermissionHandler handler) override;

  // Test drivers (GtkBackend's own methods).
  bool place(int x, int y, int width, int height);
  // Null once the window is destroyed: its view goes with it, before the
  // framework drops this object.
  [[nodiscard]] WebKitWebView* view() const { return window_ != nullptr ? view_ : nullptr; }
  [[nodiscard]] bool loaded() const { return loaded_; }
  [[nodiscard]] bridge::PageEvents::Held events_held() const { return events_.held(); }
  void on_loaded(std::function<void()> done) { load_waiters_.push_back(std::move(done)); }

 private:
  // A script (in `world`), or an event (named `text`, with its payload),
  // for a page that has not committed yet.
  struct Held {
    std::string text;
    const char* world = nullptr;
    std::shared_ptr<const std::string> payload;
  };

  bool eval_in(std::string_view script, const char* world);
  // Hands an event's script to the channel script's world; `ran` once the
  // page has dispatched the event (or the script could not run).
  void send_event(const std::string& script, bridge::PageEvents::Ran ran);
  // Keeps `item` for the first page; false (dropped) beyond the bound
  // (PageLimits::held_items, held_bytes).
  bool hold(Held item);
  void set_icon();
  void apply(const WindowSettings& settings);
  void remember(const WindowSettings& settings);
  void forget_inspector();
  // Main thread, as the view goes: its page's web process ends at once.
  void end_web_process();

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data);
  static gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);
  static void on_inspector_closed(WebKitWebInspector*, gpointer data);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);

  Impl& impl_;
  std::string label_;
  bool closable_ = true;
  bool maximizable_ = true;
  bool minimizable_ = true;
  bool always_on_top_ = false;
  std::optional<bool> devtools_;
  bool devtools_open_ = false;
  bool inspector_watched_ = false;
  // The place before the back end maximized the window itself.
  std::optional<GdkRectangle> own_maximize_;
  bool loaded_ = false;
  bool committed_ = false;
  std::string committed_uri_;
  // The committed page is of the application's own origin.
  bool app_page_ = false;
  std::vector<Held> held_;
  std::size_t held_bytes_ = 0;
  WebKitUserScript* load_script_ = nullptr;
  // The parts of a large call taken so far, of the committed page.
  gtk::CallParts parts_;
  // Large answers and events the committed page takes in pieces. Shared with
  // the answers still out, which may come after the window has gone.
  std::shared_ptr<bridge::PieceStore> pieces_ = std::make_shared<bridge::PieceStore>();
  // The events on their way to the committed page, within what the window
  // holds for them.
  bridge::PageEvents events_;
  // Frees what the page's calls brought. The calls out see it weakly: it
  // goes when the window closes (on_destroy), so a call dispatched after
  // that is refused; its thread frees what it was handed, after the window
  // too (Impl::window_threads_).
  std::shared_ptr<gtk::Releaser> releaser_;
  // Its end never waits for the call being read: the reader's thread drops
  // it once read (Impl::window_threads_).
  std::unique_ptr<gtk::CallReader> reader_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<PermissionHandler> handlers_;
  std::vector<std::function<void()>> load_waiters_;
};

}  // namespace vk::framework
