#include "framework/gtk/gtk_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "framework/bridge/bridge_scripts.hpp"
#include "framework/gtk/geometry.hpp"
#include "framework/gtk/printing.hpp"
#include "framework/gtk/scheme_rule.hpp"

namespace vk::framework {
namespace {

using bridge::json_string;

constexpr const char* kIpcHandler = "vkIpc";
constexpr const char* kBridgeWorld = gtk::kChannelWorld;

// Wraps a script the shell evaluates so that it runs only in a page of the
// application's origin. The window checks the committed page before it
// hands a script over; this check closes the gap in which another page has
// already committed in the web process but not yet been reported. `window`
// and `location.origin` are unforgeable, so no page can make it pass.
std::string for_app_pages_only(std::string_view script) {
  std::string guarded = "if (window.location.origin === \"";
  guarded.append(kAppOrigin).append("\") {\n").append(script).append("\n}");
  return guarded;
}

PermissionKind permission_kind(WebKitPermissionRequest* request) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    return webkit_user_media_permission_is_for_video_device(media) ? PermissionKind::Camera
                                                                   : PermissionKind::Microphone;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return PermissionKind::Geolocation;
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return PermissionKind::Notifications;
  return PermissionKind::Other;
}

// Returns `text` as the reply's value (without releasing the reply).
void reply_with(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* answer = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
}

// Returns `text` and releases the reply and its context.
void finish(JSCContext* context, WebKitScriptMessageReply* reply, const std::string& text) {
  reply_with(context, reply, text);
  webkit_script_message_reply_unref(reply);
  g_object_unref(context);
}

void add_script(WebKitUserContentManager* content, const std::string& source,
                const char* world = nullptr) {
  WebKitUserScript* script =
      world != nullptr
          ? webkit_user_script_new_for_world(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world,
                                             nullptr, nullptr)
          : webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// A page call's reply and its context, held until the call is answered: the
// page is answered once, on the main thread. A call dropped unanswered (its
// window closed while it waited to be read, or nobody took it) is refused
// from the loop, so neither object outlives its call while the loop runs.
class PendingReply {
 public:
  PendingReply(std::shared_ptr<gtk::MainQueue> queue,
               std::shared_ptr<std::atomic<std::size_t>> open, JSCContext* context,
               WebKitScriptMessageReply* reply)
      : queue_(std::move(queue)),
        open_(std::move(open)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        reply_(webkit_script_message_reply_ref(reply)) {
    ++*open_;
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // Any thread. Once the loop is gone the page is too; the objects then
  // stay unreleased rather than released off the main thread.
  ~PendingReply() {
    if (reply_ == nullptr) return;
    (void)queue_->post([context = context_, reply = reply_, open = open_] {
      finish(context, reply, "0" + json_string(bridge::kWindowClosed));
      --*open;
    });
  }

  // Main thread. Answers with `text` unless answered already.
  void answer(const std::string& text) {
    if (reply_ == nullptr) return;
    finish(std::exchange(context_, nullptr), std::exchange(reply_, nullptr), text);
    --*open_;
  }

 private:
  std::shared_ptr<gtk::MainQueue> queue_;
  std::shared_ptr<std::atomic<std::size_t>> open_;
  JSCContext* context_;
  WebKitScriptMessageReply* reply_;
};

// What a call brought from its page, on its way to a releaser; its ticket
// goes last, once the rest has been freed.
struct SentCall {
  std::shared_ptr<gtk::CallTicket> ticket;
  Arguments arguments;
  json::RepeatedKeys keys;
};

}  // namespace

using Window = GtkBackend::Impl::Window;

Window::Window(Impl& impl, const WindowSettings& settings)
    : impl_(impl),
      label_(settings.label),
      events_(*pieces_, bridge::PageEvents::Limits{impl.options_.page_limits.event_store_bytes},
              [this](const std::string& script, bridge::PageEvents::Ran ran) {
                send_event(script, std::move(ran));
              }),
      releaser_(std::make_shared<gtk::Releaser>(impl.window_threads_)),
      reader_(std::make_unique<gtk::CallReader>(
          [hook = impl.options_.before_read, label = settings.label](std::size_t bytes) {
            if (hook) hook(label, bytes);
          },
          impl.options_.call_limits, impl.window_threads_)) {
  // A page that takes a piece takes again: it is told of events lost.
  pieces_->on_taken([this] { events_.taken(); });
  if (impl.options_.piece_kept) {
    pieces_->on_kept([hook = impl.options_.piece_kept, label = settings.label](std::uint64_t id) {
      hook(label, id);
    });
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // In every frame, without a pattern of URLs: a pattern would miss the
  // origin alone ("vk://localhost", "?x", "#x") and a page's srcdoc
  // frames, which are of its origin; the guard checks the origin.
  WebKitUserScript* guard = webkit_user_script_new(
      std::string(bridge::frame_guard_script()).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, guard);
  webkit_user_script_unref(guard);
  add_script(content, std::string(bridge::channel_script()), kBridgeWorld);
  add_script(content, std::string(bridge::page_bridge_script()));
  if (impl_.host_ != nullptr) {
    for (const std::string& script : impl_.host_->page_scripts()) add_script(content, script);
  }
  g_signal_connect(content, "script-message-with-reply-received::vkIpc",
                   G_CALLBACK(&Window::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kIpcHandler,
                                                                         kBridgeWorld);
  content_ = content;

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_.context_,
                                       "user-content-manager", content, nullptr));
  WebKitSettings* web = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_media_stream(web, TRUE);
  webkit_settings_set_enable_javascript(web, settings.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(web,
                                              settings.devtools.value_or(false) ? TRUE : FALSE);
  if (settings.user_agent) webkit_settings_set_user_agent(web, settings.user_agent->c_str());
  if (impl_.options_.mock_capture_devices) {
    g_object_set(web, "enable-mock-capture-devices", TRUE, nullptr);
  }
  if (settings.background_color) {
    const Color& c = *settings.background_color;
    GdkRGBA rgba{c.red / 255.0, c.green / 255.0, c.blue / 255.0, c.alpha / 255.0};
    webkit_web_view_set_background_color(view_, &rgba);
  }
  g_signal_connect(view_, "permission-request", G_CALLBACK(&Window::on_permission), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Window::on_load_changed), this);
  if (impl_.options_.script_dialog) {
    g_signal_connect(view_, "script-dialog", G_CALLBACK(&Window::on_script_dialog), this);
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  apply(settings);
  set_icon();
  remember(settings);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
  impl_.windows_[label_] = this;

  webkit_web_view_load_uri(view_, page_url(settings.url).c_str());
  if (settings.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
  } else {
    gtk_widget_show(GTK_WIDGET(view_));
  }
}

Window::~Window() {
  events_.turn_page();
  pieces_->on_taken(nullptr);
  // Producers of streamed answers stop; requests waiting are answered.
  pieces_->clear();
  if (load_script_ != nullptr) webkit_user_script_unref(load_script_);
  auto found = impl_.windows_.find(label_);
  if (found != impl_.windows_.end() && found->second == this) impl_.windows_.erase(found);
  g_signal_handlers_disconnect_by_data(content_, this);
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    forget_inspector();
    g_signal_handlers_disconnect_by_data(view_, this);
    end_web_process();
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
  g_object_unref(content_);
}

bool Window::unminimize() {
  if (window_ == nullptr) return false;
  gtk_window_deiconify(window_);
  return true;
}

bool Window::show() {
  if (window_ == nullptr) return false;
  gtk_widget_show_all(GTK_WIDGET(window_));
  return true;
}

bool Window::set_focus() {
  if (window_ == nullptr) return false;
  gtk_window_present(window_);
  return true;
}

bool Window::eval(std::string_view script) {
  if (window_ == nullptr) return false;
  return eval_in(script, nullptr);
}

bool Window::set_load_script(std::string_view script) {
  if (window_ == nullptr) return false;
  if (load_script_ != nullptr) {
    webkit_user_content_manager_remove_script(content_, load_script_);
    webkit_user_script_unref(load_script_);
  }
  // At document start of every app page the window loads from now on
  // (a reload included), before the page's own scripts. It checks the
  // origin itself: a pattern of URLs would miss the origin alone.
  load_script_ = webkit_user_script_new(
      for_app_pages_only(script).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, load_script_);
  return eval(script);
}

void Window::deliver_event(std::string_view event, std::string_view payload) {
  deliver_shared_event(event, std::make_shared<const std::string>(payload));
}

void Window::deliver_shared_event(std::string_view event,
                                  const std::shared_ptr<const std::string>& payload) {
  if (window_ == nullptr) return;
  if (!committed_) {
    // Kept as the event itself: its pieces, if any, are made for the page
    // it goes to, once that page has committed as an app page. Bounded per
    // window: a first page that never comes holds no producer back.
    (void)hold(Held{std::string(event), nullptr, payload});
    return;
  }
  if (!app_page_) return;
  events_.deliver(event, payload);
}

void Window::close() {
  if (window_ != nullptr && impl_.host_ != nullptr) impl_.host_->window_closing(label_);
  // The widget goes from the loop; `destroy` then reports the close.
  impl_.queue_->post([impl = &impl_, label = label_] {
    auto found = impl->windows_.find(label);
    if (found != impl->windows_.end() && found->second->window_ != nullptr) {
      gtk_widget_destroy(GTK_WIDGET(found->second->window_));
    }
  });
}

bool Window::add_permission_handler(PermissionHandler handler) {
  handlers_.push_back(std::move(handler));
  return true;
}

Expected<WindowState, std::string> Window::state() const {
  if (window_ == nullptr) return unexpected(std::string("the window is closed"));
  GtkWidget* widget = GTK_WIDGET(window_);
  GdkWindow* surface = gtk_widget_get_window(widget);
  WindowState state;
  const double scale = gtk_widget_get_scale_factor(widget);
  state.scale_factor = scale;
  const char* title = gtk_window_get_title(window_);
  state.title = title != nullptr ? title : "";
  // Dark when asked for, or when the desktop's theme is a dark variant.
  gboolean dark = FALSE;
  gchar* theme_name = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme_name, nullptr);
  const std::string_view name = theme_name != nullptr ? theme_name : "";
  const bool dark_variant = name.size() >= 5 && (name.substr(name.size() - 5) == "-dark" ||
                                                 name.substr(name.size() - 5) == ":dark");
  g_free(theme_name);
  state.theme = dark == TRUE || dark_variant ? Theme::Dark : Theme::Light;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window_, &width, &height);
  using gtk::to_physical;
  using gtk::to_physical_length;
  state.inner_size = {to_physical_length(width, scale), to_physical_length(height, scale)};
  state.outer_size = state.inner_size;
  if (surface != nullptr) {
    int x = 0;
    int y = 0;
    gdk_window_get_origin(surface, &x, &y);
    state.inner_position = {to_physical(x, scale), to_physical(y, scale)};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    state.outer_position = {to_physical(frame.x, scale), to_physical(frame.y, scale)};
    state.outer_size = {to_physical_length(frame.width, scale),
                        to_physical_length(frame.height, scale)};
    if (const auto server = gtk::server_geometry(surface)) {
      state.inner_position = server->inner_position;
      state.inner_size = server->inner_size;
      state.outer_position = server->outer_position;
      state.outer_size = server->outer_size;
    }
    const GdkWindowState flags = gdk_window_get_state(surface);
    state.fullscreen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
    state.maximized = (flags & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    if (GdkMonitor* monitor =
            gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface)) {
      state.monitor = gtk::monitor_info(monitor);
    }
  } else {
    state.outer_position = state.inner_position;
  }
  state.maximized = state.maximized || own_maximize_.has_value();
  int view_x = 0;
  int view_y = 0;
  if (gtk_widget_get_realized(GTK_WIDGET(view_)) == TRUE) {
    (void)gtk_widget_translate_coordinates(GTK_WIDGET(view_), widget, 0, 0, &view_x, &view_y);
  }
  state.webview_position = {to_physical(view_x, scale), to_physical(view_y, scale)};
  state.webview_size = {
      to_physical_length(gtk_widget_get_allocated_width(GTK_WIDGET(view_)), scale),
      to_physical_length(gtk_widget_get_allocated_height(GTK_WIDGET(view_)), scale)};
  // The webview ends where the client area does: GTK rounds an odd client
  // area up to whole logical pixels (641 device pixels at scale 2 are 321).
  const auto room = [](std::uint32_t length, std::int32_t offset) -> std::uint32_t {
    return offset <= 0 ? length : length - std::min(length, static_cast<std::uint32_t>(offset));
  };
  state.webview_size.width =
      std::min(state.webview_size.width, room(state.inner_size.width, state.webview_position.x));
  state.webview_size.height =
      std::min(state.webview_size.height, room(state.inner_size.height, state.webview_position.y));
  state.focused = gtk_window_is_active(window_) == TRUE;
  state.decorated = gtk_window_get_decorated(window_) == TRUE;
  state.resizable = gtk_window_get_resizable(window_) == TRUE;
  state.maximizable = maximizable_;
  state.minimizable = minimizable_;
  state.closable = closable_;
  // A minimized window is not shown, though it stays shown for GTK.
  state.visible = gtk_widget_get_visible(widget) == TRUE && !state.minimized;
  state.enabled = gtk_widget_get_sensitive(widget) == TRUE;
  state.always_on_top = always_on_top_;
  state.devtools = devtools_;
  return state;
}

Expected<void, std::string> Window::toggle_maximize() {
  if (window_ == nullptr) return unexpected(std::string("the window is closed"));
  if (own_maximize_) {
    const GdkRectangle before = *own_maximize_;
    own_maximize_.reset();
    gtk_window_move(window_, before.x, before.y);
    gtk_window_resize(window_, before.width, before.height);
    return {};
  }
  if (gtk_window_is_maximized(window_) == TRUE) {
    gtk_window_unmaximize(window_);
    return {};
  }
  if (gtk::window_manager_maximizes()) {
    gtk_window_maximize(window_);
    return {};
  }
  GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window_));
  GdkMonitor* monitor = surface != nullptr ? gdk_display_get_monitor_at_window(
                                                 gdk_window_get_display(surface), surface)
                                           : nullptr;
  if (monitor == nullptr) return unexpected(std::string("the window is on no monitor"));
  GdkRectangle before{};
  gtk_window_get_position(window_, &before.x, &before.y);
  gtk_window_get_size(window_, &before.width, &before.height);
  GdkRectangle work{};
  gdk_monitor_get_workarea(monitor, &work);
  own_maximize_ = before;
  gtk_window_move(window_, work.x, work.y);
  gtk_window_resize(window_, work.width, work.height);
  return {};
}

Expected<void, std::string> Window::toggle_devtools() {
  if (window_ == nullptr) return unexpected(std::string("the window is closed"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(view_);
  if (inspector == nullptr) return unexpected(std::string("the webview has no inspector"));
  if (devtools_open_) {
    devtools_open_ = false;
    webkit_web_inspector_close(inspector);
    return {};
  }
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  if (!inspector_watched_) {
    inspector_watched_ = true;
    g_signal_connect(inspector, "closed", G_CALLBACK(&Window::on_inspector_closed), this);
  }
  devtools_open_ = true;
  webkit_web_inspector_show(inspector);
  return {};
}

void Window::print(PrintDone done) {
  if (window_ == nullptr) return done(unexpected(std::string("the window is closed")));
  gtk::print_page(view_, std::move(done));
}

bool Window::place(int x, int y, int width, int height) {
  if (window_ == nullptr) return false;
  gtk_window_move(window_, x, y);
  gtk_window_resize(window_, width, height);
  return true;
}

// As eval, in the page's world (none) or the named one.
bool Window::eval_in(std::string_view script, const char* world) {
  if (window_ == nullptr) return false;
  // Scripts for a window whose first page has not begun yet would run in
  // the blank document that page replaces: they wait for it, and go only
  // if it is an app page.
  if (!committed_) return hold(Held{std::string(script), world, nullptr});
  if (!app_page_) return false;
  const std::string guarded = for_app_pages_only(script);
  webkit_web_view_evaluate_javascript(view_, guarded.data(), static_cast<gssize>(guarded.size()),
                                      world, nullptr, nullptr, nullptr, nullptr);
  return true;
}

void Window::send_event(const std::string& script, bridge::PageEvents::Ran ran) {
  if (window_ == nullptr || !committed_ || !app_page_) return ran();
  // Awaited: the channel script's answer settles once the page has
  // dispatched the event, so the window counts it until then.
  const std::string body = for_app_pages_only("return " + script);
  webkit_web_view_call_async_javascript_function(
      view_, body.data(), static_cast<gssize>(body.size()), nullptr, kBridgeWorld, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<bridge::PageEvents::Ran> done(static_cast<bridge::PageEvents::Ran*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
        (*done)();
      },
      new bridge::PageEvents::Ran(std::move(ran)));
}

// Within the bound: a window whose first page never commits (a remote page
// that hangs) must not gather what the shell sends it without end. Beyond
// it, what comes is dropped: no page has seen it, and none will.
bool Window::hold(Held item) {
  const PageLimits& limits = impl_.options_.page_limits;
  const std::size_t bytes = item.text.size() + (item.payload ? item.payload->size() : 0);
  if (held_.size() >= limits.held_items || held_bytes_ + bytes > limits.held_bytes) return false;
  held_bytes_ += bytes;
  held_.push_back(std::move(item));
  return true;
}

void Window::set_icon() {
  const GtkBackendOptions::Icon& icon = impl_.options_.icon;
  if (icon.width <= 0 || icon.height <= 0 ||
      icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4) {
    return;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
}

void Window::apply(const WindowSettings& settings) {
  closable_ = settings.closable;
  gtk_window_set_title(window_, settings.title.c_str());
  gtk_window_set_default_size(window_, static_cast<int>(settings.width),
                              static_cast<int>(settings.height));
  GdkGeometry geometry{};
  int hints = 0;
  if (settings.min_width || settings.min_height) {
    geometry.min_width = static_cast<int>(settings.min_width.value_or(0));
    geometry.min_height = static_cast<int>(settings.min_height.value_or(0));
    hints |= GDK_HINT_MIN_SIZE;
  }
  if (settings.max_width || settings.max_height) {
    geometry.max_width = static_cast<int>(settings.max_width.value_or(G_MAXSHORT));
    geometry.max_height = static_cast<int>(settings.max_height.value_or(G_MAXSHORT));
    hints |= GDK_HINT_MAX_SIZE;
  }
  if (hints != 0) {
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }
  if (settings.center) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  if (settings.x && settings.y)
    gtk_window_move(window_, static_cast<int>(*settings.x), static_cast<int>(*settings.y));
  gtk_window_set_resizable(window_, settings.resizable ? TRUE : FALSE);
  gtk_window_set_deletable(window_, settings.closable ? TRUE : FALSE);
  gtk_window_set_decorated(window_, settings.decorations ? TRUE : FALSE);
  gtk_window_set_focus_on_map(window_, settings.focus ? TRUE : FALSE);
  gtk_window_set_accept_focus(window_, settings.focusable ? TRUE : FALSE);
  gtk_window_set_keep_above(window_, settings.always_on_top ? TRUE : FALSE);
  gtk_window_set_keep_below(window_, settings.always_on_bottom ? TRUE : FALSE);
  gtk_window_set_skip_taskbar_hint(window_, settings.skip_taskbar ? TRUE : FALSE);
  if (settings.visible_on_all_workspaces) gtk_window_stick(window_);
  if (settings.maximized) gtk_window_maximize(window_);
  if (settings.fullscreen) gtk_window_fullscreen(window_);
  if (settings.theme) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme",
                 *settings.theme == Theme::Dark ? TRUE : FALSE, nullptr);
  }
  if (settings.parent) {
    auto found = impl_.windows_.find(*settings.parent);
    if (found != impl_.windows_.end() && found->second->window_ != nullptr) {
      gtk_window_set_transient_for(window_, found->second->window_);
    }
  }
}

// A call from the page. The origin comes from the URL the webview reports,
// never from the message.
gboolean Window::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Window*>(data);
  std::shared_ptr<gtk::MainQueue> queue = self->impl_.queue_;
  auto pending = std::make_shared<PendingReply>(queue, self->impl_.open_replies_,
                                                jsc_value_get_context(value), reply);
  std::weak_ptr<bridge::PieceStore> pieces = self->pieces_;
  // The page that sent the message: what answers it is made for that page,
  // and dropped once another has committed.
  const std::uint64_t page = self->pieces_->page();
  // Answers the page on the main thread, once: whole when small, otherwise
  // with the id of the answer's pieces.
  auto send = [queue, pending, pieces, page](bool ok, std::string json) {
    (void)queue->post([pending, pieces, page, ok, json = std::move(json)]() mutable {
      auto store = pieces.lock();
      pending->answer(bridge::call_reply(ok, std::move(json), store.get(), page));
    });
  };
  // A streamed result: the page gets the id of its pieces at once, and the
  // thread that resolved (the command's, never the main one) makes them as
  // the page takes them, a few ahead at most, until the last or until the
  // page has gone.
  auto stream_send = [queue, pending, pieces, page, stall = self->impl_.options_.page_limits.stall,
                      stalled = self->impl_.options_.stream_stalled,
                      label = self->label_](std::unique_ptr<AnswerStream> stream) {
    // Cancels the feed (releasing this thread) unless the page got its id.
    struct Registration {
      explicit Registration(std::shared_ptr<bridge::PieceFeed> given) : feed(std::move(given)) {}
      std::shared_ptr<bridge::PieceFeed> feed;
      bool done = false;
      Registration(const Registration&) = delete;
      Registration& operator=(const Registration&) = delete;
      ~Registration() {
        if (!done) feed->cancel();
      }
    };
    auto feed = std::make_shared<bridge::PieceFeed>(stall);
    auto registration = std::make_unique<Registration>(feed);
    (void)queue->post([pending, pieces, page, registration = std::move(registration)] {
      auto store = pieces.lock();
      if (!store) return pending->answer("0" + json_string(bridge::kWindowClosed));
      // A page that has gone takes nothing: the feed is cancelled, which
      // stops the producer.
      const auto id = store->add(registration->feed, page);
      if (!id) return pending->answer("0" + json_string(bridge::kPageGone));
      registration->done = true;
      pending->answer("*" + std::to_string(*id));
    });
    bridge::feed_stream(*feed, *stream, [&queue, &pieces, &feed] {
      (void)queue->post([pieces, feed] {
        if (auto store = pieces.lock()) store->made(feed.get());
      });
    });
    // A page that stalled gets none of the rest: the text leaves the store,
    // so a later request of the page is refused and its call rejected. The
    // stream (and what it holds) goes when this returns.
    if (feed->stalled()) {
      (void)queue->post([pieces, feed, stalled, label] {
        if (auto store = pieces.lock()) store->drop(feed.get());
        if (stalled) stalled(label);
      });
    }
  };

  gtk::GText text(jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr);
  const std::size_t size = text ? std::strlen(text.get()) : 0;
  const std::string_view message = text ? std::string_view(text.get(), size) : std::string_view();
  const bridge::MessageKind kind = bridge::message_kind(message);
  if (kind == bridge::MessageKind::PieceRequest) {
    // The next piece of a large answer or event, now or once it is made.
    const std::uint64_t id = bridge::piece_request_id(message);
    // From the queue, not from here: the page asks for the next piece as
    // soon as it has one, and answered at once the web engine went from
    // piece to piece without the loop's other sources getting a turn
    // (the loop stood still for the whole text).
    (void)queue->post([pieces, id, page, pending] {
      if (auto store = pieces.lock()) {
        store->request(id, page, [pending](const std::string& piece) { pending->answer(piece); });
      } else {
        pending->answer(std::string(bridge::kNoPiece));
      }
    });
    return TRUE;
  }
  if (kind == bridge::MessageKind::CallPart) {
    // A part of a large call: kept (within the bound) until its last part.
    // The page sends the next once this one is answered: while the reader
    // could not take the call so far and one more part (the last, perhaps),
    // the answer waits, and so does the page.
    self->parts_.add(std::move(text), size);
    if (!self->reader_->when_room(self->parts_.bytes() + bridge::kCallPartBytes,
                                  [send]() mutable { send(true, "null"); })) {
      const auto& held_back = self->impl_.options_.calls_held_back;
      if (held_back) held_back(self->label_);
    }
    return TRUE;
  }
  if (kind != bridge::MessageKind::LastPart && kind != bridge::MessageKind::WholeCall) {
    self->parts_.drop();
    send(false, json_string(kInvalidPageMessage));
    return TRUE;
  }
  auto parts = self->parts_.finish(std::move(text), size, kind == bridge::MessageKind::LastPart);
  if (!parts) {
    send(false, json_string(bridge::kCallTooLarge));
    return TRUE;
  }
  // The page that sent it: a page committed later must not lend its origin.
  CallOrigin origin = origin_of_page(self->committed_uri_);
  Impl* impl = &self->impl_;
  const bool queued = self->reader_->submit(
      std::move(*parts),
      [impl, queue, send, stream_send, label = self->label_, origin = std::move(origin),
       releaser = std::weak_ptr<gtk::Releaser>(self->releaser_)](
          Expected<PageMessage, std::string> message, gtk::CallTicket ticket) {
        if (!message) {
          send(false, json_string(message.error()));
          return;
        }
        // A name no command has is refused here, and what the call brought
        // is freed here: neither costs the main thread.
        if (message->command.size() > kMaxCommandNameBytes) {
          send(false, json_string(unknown_command_refusal(message->command, origin)));
          return;
        }
        // Dispatched from the main thread, in the order the reader read them.
        // The call counts in flight until its responder has answered and
        // until what it brought has been freed.
        (void)queue->post([impl, send, stream_send, label, origin, releaser,
                           ticket = std::make_shared<gtk::CallTicket>(std::move(ticket)),
                           message = std::move(*message)]() mutable {
          BackendHost* host = impl->host_;
          // No host yet: nobody would take the call.
          if (host == nullptr) return send(false, json_string(bridge::kWindowClosed));
          // What it brought goes to the window's releaser, or, once the
          // window has closed (its releaser with it), to the application's.
          auto release = [host, releaser, ticket](Arguments arguments, json::RepeatedKeys keys) {
            auto sent =
                std::make_shared<SentCall>(SentCall{ticket, std::move(arguments), std::move(keys)});
            if (auto found = releaser.lock()) {
              found->release(std::move(sent));
            } else {
              host->release(std::move(sent));
            }
          };
          // Read after its window closed: nobody may act for that window
          // any more.
          if (releaser.expired()) {
            send(false, json_string(bridge::kWindowClosed));
            return release(Arguments(std::move(message.args)), std::move(message.repeated_keys));
          }
          Responder responder(
              [send, ticket](Answer answer) mutable { send(answer.ok, std::move(answer.json)); },
              [stream_send, ticket](std::unique_ptr<AnswerStream> stream) mutable {
                stream_send(std::move(stream));
              });
          host->ipc(IpcCall{std::move(message.command), Arguments(std::move(message.args)), label,
                            label, origin, std::move(responder), std::move(message.repeated_keys),
                            std::move(release)});
        });
      });
  if (!queued) send(false, json_string(bridge::kTooManyCallsWaiting));
  return TRUE;
}

// Every request goes through the handlers; what they leave undecided is
// denied.
gboolean Window::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
  auto* self = static_cast<Window*>(data);
  PermissionRequest decision(permission_kind(request), self->committed_uri_);
  for (auto& handler : self->handlers_) handler(decision);
  if (decision.state() == PermissionState::Allow) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

gboolean Window::on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Kept open (the page waits) until the test closes it, once.
  auto open = std::make_shared<WebKitScriptDialog*>(webkit_script_dialog_ref(dialog));
  self->impl_.options_.script_dialog(self->label_, [open] {
    if (*open == nullptr) return;
    webkit_script_dialog_close(*open);
    webkit_script_dialog_unref(*open);
    *open = nullptr;
  });
  return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
  if (event == WEBKIT_LOAD_COMMITTED) {
    // The page that now runs: while a load is still provisional the view's
    // URI already names the page to come, but the calls are the old page's.
    const char* uri = webkit_web_view_get_uri(self->view_);
    self->committed_uri_ = uri != nullptr ? uri : "";
    self->app_page_ = origin_of_page(self->committed_uri_).local;
    // Parts of the page before are never completed by this one, nor are its
    // pieces taken, nor is anything still to come for it kept: the first
    // commit included, since the blank document before it is a page too.
    self->parts_.drop();
    self->pieces_->turn_page();
    self->events_.turn_page();
  }
  if (event == WEBKIT_LOAD_COMMITTED && !self->committed_) {
    self->committed_ = true;
    // Held for the first page; they are dropped when it is not an app page.
    auto held = std::move(self->held_);
    self->held_.clear();
    self->held_bytes_ = 0;
    for (const Held& item : held) {
      if (item.payload) {
        self->deliver_shared_event(item.text, item.payload);
      } else {
        (void)self->eval_in(item.text, item.world);
      }
    }
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  self->loaded_ = true;
  auto waiters = std::move(self->load_waiters_);
  self->load_waiters_.clear();
  for (auto& done : waiters) done();
}

// A closed page's web process is left to end itself once it has read the
// close, which a page busy in a script (a loop, a large event) never does:
// its process runs on, holding all the page's memory, until the web engine's
// watchdog aborts it a while later, as a crash. Ended here instead, as the
// view goes: no other page shares it (each view has its own), and nothing
// of the application hangs on a page's unload handlers.
void Window::end_web_process() { webkit_web_view_terminate_web_process(view_); }

// The inspector may outlive this object (its webview is shared with pending
// prints).
void Window::forget_inspector() {
  if (!inspector_watched_) return;
  inspector_watched_ = false;
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_inspector(view_), this);
}

void Window::on_inspector_closed(WebKitWebInspector*, gpointer data) {
  static_cast<Window*>(data)->devtools_open_ = false;
}

void Window::remember(const WindowSettings& settings) {
  maximizable_ = settings.maximizable;
  minimizable_ = settings.minimizable;
  always_on_top_ = settings.always_on_top;
  devtools_ = settings.devtools;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  if (!self->closable_) return TRUE;
  // The toolkit destroys the window once this returns; the host hears of
  // the close now, not only from the closed notice a trip later.
  if (self->impl_.host_ != nullptr) self->impl_.host_->window_closing(self->label_);
  return FALSE;
}

void Window::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Window*>(data);
  // Calls still on their way to the main thread are refused from now on;
  // the releaser's thread frees what it was handed without the window.
  self->releaser_.reset();
  self->forget_inspector();
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->end_web_process();
  self->window_ = nullptr;
  // Nobody will take them.
  self->events_.turn_page();
  // Reported from the loop: the framework then destroys this object.
  Impl* impl = &self->impl_;
  impl->queue_->post([impl, self, label = self->label_] {
    auto found = impl->windows_.find(label);
    if (found == impl->windows_.end() || found->second != self) return;
    if (impl->host_ != nullptr) impl->host_->window_closed(label);
  });
}

}  // namespace vk::framework
