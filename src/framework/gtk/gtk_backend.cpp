#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/page_message.hpp"

namespace vk::framework {
namespace {

constexpr const char* kIpcHandler = "vkIpc";
// The script world that alone can reach the IPC channel. Its script runs in
// the top frame only, so a frame inside a page (possibly from elsewhere) has
// no channel at all and cannot call as the page that holds it.
constexpr const char* kBridgeWorld = "vk-bridge";

// The page's side of the IPC, in the page's world: invoke resolves or rejects
// its promise once, with the answer the channel sends back ("1" + JSON for a
// result, "0" + JSON for an error); events the native side delivers reach the
// listeners of their name. Calls and answers cross to the bridge world as
// DOM events carrying JSON text. Installed once per page, read-only after.
constexpr std::string_view kPageBridge = R"JS((function () {
  if (window.__VK_INTERNALS__) return;
  var pending = new Map();
  var nextCall = 1;
  var listeners = new Map();
  var nextListener = 1;
  document.addEventListener("vk-ipc-answer", function (e) {
    var data = JSON.parse(e.detail);
    var call = pending.get(data.id);
    if (!call) return;
    pending.delete(data.id);
    var value = JSON.parse(data.answer.slice(1));
    if (data.answer.charAt(0) === "1") call.resolve(value);
    else call.reject(value);
  });
  function invoke(cmd, args) {
    var message;
    var id = nextCall++;
    try {
      message = JSON.stringify({ id: id, cmd: String(cmd), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(String(error));
    }
    return new Promise(function (resolve, reject) {
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent("vk-ipc-call", { detail: message }));
    });
  }
  function listen(event, handler) {
    var id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    return id;
  }
  function unlisten(id) {
    listeners.delete(id);
  }
  function deliver(event, payload) {
    listeners.forEach(function (entry, id) {
      if (entry.event !== event) return;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    });
  }
  Object.defineProperty(window, "__VK_INTERNALS__", {
    value: Object.freeze({ invoke: invoke, listen: listen, unlisten: unlisten, __deliver: deliver }),
    writable: false,
    configurable: false,
  });
})();)JS";

// The bridge world's side: hands each call to the channel and its answer back
// to the page.
constexpr std::string_view kChannelScript = R"JS((function () {
  var channel = window.webkit.messageHandlers.vkIpc;
  document.addEventListener("vk-ipc-call", function (e) {
    if (typeof e.detail !== "string") return;
    var call;
    try {
      call = JSON.parse(e.detail);
    } catch (_) {
      return;
    }
    channel.postMessage(JSON.stringify({ cmd: call.cmd, args: call.args })).then(function (reply) {
      var detail = JSON.stringify({ id: call.id, answer: String(reply) });
      document.dispatchEvent(new CustomEvent("vk-ipc-answer", { detail: detail }));
    });
  });
})();)JS";

// JSON string literal of `text` (for the event name in a delivered event).
std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The main-thread queue: tasks run in the order posted, from one idle source
// on the default main context. Shared with every responder still out, so an
// answer that comes after the back end is gone finds a closed queue rather
// than a dangling one.
class MainQueue : public std::enable_shared_from_this<MainQueue> {
 public:
  bool post(UniqueFunction<void()> task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(task));
    if (!scheduled_) {
      scheduled_ = true;
      GSource* source = g_idle_source_new();
      g_source_set_priority(source, G_PRIORITY_DEFAULT);
      g_source_set_callback(
          source, &MainQueue::on_idle, new std::shared_ptr<MainQueue>(shared_from_this()),
          [](gpointer data) { delete static_cast<std::shared_ptr<MainQueue>*>(data); });
      g_source_attach(source, nullptr);
      g_source_unref(source);
    }
    return true;
  }

  // Runs what is queued now, and what those tasks queue, until none is left.
  void drain() {
    for (;;) {
      std::deque<UniqueFunction<void()>> batch;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch.swap(queue_);
        if (batch.empty()) return;
      }
      for (auto& task : batch) task();
    }
  }

  void close() {
    std::deque<UniqueFunction<void()>> dropped;
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

 private:
  static gboolean on_idle(gpointer data) {
    auto& self = *static_cast<std::shared_ptr<MainQueue>*>(data);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->scheduled_ = false;
    }
    self->drain();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<UniqueFunction<void()>> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
};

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

}  // namespace

std::string_view page_bridge_script() { return kPageBridge; }

std::string page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos) return std::string(url);
  std::string out(kAppOrigin);
  if (url.empty() || url.front() != '/') out += '/';
  out.append(url);
  return out;
}

CallOrigin origin_of_page(std::string_view uri) {
  const std::string prefix = std::string(kAppScheme) + ":";
  if (uri.substr(0, prefix.size()) == prefix) return CallOrigin::local_page();
  return CallOrigin::remote(std::string(uri));
}

class GtkBackend::Impl {
 public:
  class Window;

  explicit Impl(GtkBackendOptions options) : options_(options) {
    context_ = webkit_web_context_new();
    webkit_web_context_set_sandbox_enabled(context_, options_.sandbox ? TRUE : FALSE);
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(),
                                           &Impl::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAppScheme).c_str());
  }

  ~Impl() {
    queue_->close();
    if (loop_ != nullptr) g_main_loop_unref(loop_);
    g_object_unref(context_);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->host_ == nullptr) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no application");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse answer = self->host_->serve_asset(path != nullptr ? path : "");
    auto* body = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer text) { delete static_cast<std::string*>(text); },
        body);
    const auto size = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, answer.mime_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (answer.content_security_policy) {
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  answer.content_security_policy->c_str());
    }
    // Takes the headers over.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
  }

  GtkBackendOptions options_;
  BackendHost* host_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<MainQueue> queue_ = std::make_shared<MainQueue>();
  GMainLoop* loop_ = nullptr;
  bool quit_requested_ = false;
  std::map<std::string, Window*, std::less<>> windows_;
};

// One GTK window holding one webview. Owned by the framework; the widgets go
// when it goes, or earlier when the user closes the window.
class GtkBackend::Impl::Window final : public BackendWindow, public NativeWebview {
 public:
  Window(Impl& impl, const WindowSettings& settings) : impl_(impl), label_(settings.label) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_script(content, std::string(kChannelScript), kBridgeWorld);
    add_script(content, std::string(kPageBridge));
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

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    apply(settings);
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

  ~Window() override {
    auto found = impl_.windows_.find(label_);
    if (found != impl_.windows_.end() && found->second == this) impl_.windows_.erase(found);
    g_signal_handlers_disconnect_by_data(content_, this);
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_signal_handlers_disconnect_by_data(view_, this);
      gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(content_);
  }

  bool unminimize() override {
    if (window_ == nullptr) return false;
    gtk_window_deiconify(window_);
    return true;
  }
  bool show() override {
    if (window_ == nullptr) return false;
    gtk_widget_show_all(GTK_WIDGET(window_));
    return true;
  }
  bool set_focus() override {
    if (window_ == nullptr) return false;
    gtk_window_present(window_);
    return true;
  }
  bool eval(std::string_view script) override {
    if (window_ == nullptr) return false;
    // Scripts for a window whose first page has not begun yet would run in
    // the blank document that page replaces: they wait for it.
    if (!committed_) {
      held_scripts_.emplace_back(script);
      return true;
    }
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return true;
  }
  void deliver_event(std::string_view event, std::string_view payload) override {
    std::string script = "window.__VK_INTERNALS__&&window.__VK_INTERNALS__.__deliver(";
    script.append(json_string(event))
        .append(",")
        .append(payload.empty() ? "null" : payload)
        .append(");");
    (void)eval(script);
  }
  NativeWebview& native() override { return *this; }
  void close() override {
    // The widget goes from the loop; `destroy` then reports the close.
    impl_.queue_->post([impl = &impl_, label = label_] {
      auto found = impl->windows_.find(label);
      if (found != impl->windows_.end() && found->second->window_ != nullptr) {
        gtk_widget_destroy(GTK_WIDGET(found->second->window_));
      }
    });
  }

  bool add_permission_handler(PermissionHandler handler) override {
    handlers_.push_back(std::move(handler));
    return true;
  }

  WebKitWebView* view() const { return view_; }
  bool loaded() const { return loaded_; }
  void on_loaded(std::function<void()> done) { load_waiters_.push_back(std::move(done)); }

 private:
  static void add_script(WebKitUserContentManager* content, const std::string& source,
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

  void apply(const WindowSettings& settings) {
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
      gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                    static_cast<GdkWindowHints>(hints));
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
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Window*>(data);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    webkit_script_message_reply_ref(reply);
    std::shared_ptr<MainQueue> queue = self->impl_.queue_;
    // Answers the page on the main thread, once.
    auto send = [queue, context, reply](bool ok, std::string json) {
      const bool posted = queue->post([context, reply, text = std::string(ok ? "1" : "0") + json] {
        JSCValue* answer = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
      });
      // Once the loop is gone the page is too; the objects stay unreleased
      // rather than released off the main thread.
      (void)posted;
    };

    std::string text;
    if (jsc_value_is_string(value)) {
      char* raw = jsc_value_to_string(value);
      text = raw;
      g_free(raw);
    }
    auto message = read_page_message(text);
    if (!message) {
      send(false, json_string(message.error()));
      return TRUE;
    }
    IpcCall call{
        std::move(message->command),
        Arguments(std::move(message->args)),
        self->label_,
        self->label_,
        origin_of_page(self->committed_uri_),
        Responder([send](Answer answer) mutable { send(answer.ok, std::move(answer.json)); }),
        std::move(message->repeated_keys)};
    if (self->impl_.host_ != nullptr) {
      self->impl_.host_->ipc(std::move(call));
    }
    return TRUE;
  }

  // Every request goes through the handlers; what they leave undecided is
  // denied.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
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

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event == WEBKIT_LOAD_STARTED) self->loaded_ = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
      // The page that now runs: while a load is still provisional the view's
      // URI already names the page to come, but the calls are the old page's.
      const char* uri = webkit_web_view_get_uri(self->view_);
      self->committed_uri_ = uri != nullptr ? uri : "";
    }
    if (event == WEBKIT_LOAD_COMMITTED && !self->committed_) {
      self->committed_ = true;
      auto held = std::move(self->held_scripts_);
      self->held_scripts_.clear();
      for (const std::string& script : held) (void)self->eval(script);
    }
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    auto waiters = std::move(self->load_waiters_);
    self->load_waiters_.clear();
    for (auto& done : waiters) done();
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    return self->closable_ ? FALSE : TRUE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    g_signal_handlers_disconnect_by_data(self->view_, self);
    self->window_ = nullptr;
    // Reported from the loop: the framework then destroys this object.
    Impl* impl = &self->impl_;
    impl->queue_->post([impl, self, label = self->label_] {
      auto found = impl->windows_.find(label);
      if (found == impl->windows_.end() || found->second != self) return;
      if (impl->host_ != nullptr) impl->host_->window_closed(label);
    });
  }

  Impl& impl_;
  std::string label_;
  bool closable_ = true;
  bool loaded_ = false;
  bool committed_ = false;
  std::string committed_uri_;
  std::vector<std::string> held_scripts_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::vector<PermissionHandler> handlers_;
  std::vector<std::function<void()>> load_waiters_;
};

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkBackend::~GtkBackend() = default;

Expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create(GtkBackendOptions options) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    return unexpected(std::string("cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"));
  }
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::make_unique<Impl>(options)));
}

void GtkBackend::attach(BackendHost& host) { impl_->host_ = &host; }

bool GtkBackend::post(UniqueFunction<void()> task) { return impl_->queue_->post(std::move(task)); }

void GtkBackend::run() {
  if (impl_->quit_requested_) return;
  if (impl_->loop_ == nullptr) impl_->loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop_);
}

void GtkBackend::quit() {
  impl_->quit_requested_ = true;
  if (impl_->loop_ != nullptr) g_main_loop_quit(impl_->loop_);
}

void GtkBackend::run_pending() {
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
  impl_->queue_->drain();
}

Expected<std::unique_ptr<BackendWindow>, std::string> GtkBackend::create_window(
    const WindowSettings& settings) {
  if (impl_->windows_.find(settings.label) != impl_->windows_.end()) {
    return unexpected("a window labelled `" + settings.label + "` already exists");
  }
  return std::unique_ptr<BackendWindow>(std::make_unique<Impl::Window>(*impl_, settings));
}

void GtkBackend::evaluate_until_true(std::string label, std::string body, int retries,
                                     unsigned interval_ms, std::function<void()> done) {
  // Copies: the callback below takes the originals, and the order in which
  // the arguments are evaluated is unspecified.
  const std::string window = label;
  const std::string script = body;
  (void)evaluate(window, script,
                 [this, label = std::move(label), body = std::move(body), retries, interval_ms,
                  done = std::move(done)](const ScriptResult& answer) {
                   if ((!answer || *answer != "true") && retries > 0) {
                     struct Retry {
                       GtkBackend* backend;
                       std::string label;
                       std::string body;
                       int retries;
                       unsigned interval_ms;
                       std::function<void()> done;
                     };
                     g_timeout_add_once(
                         interval_ms,
                         [](gpointer data) {
                           std::unique_ptr<Retry> retry(static_cast<Retry*>(data));
                           retry->backend->evaluate_until_true(
                               std::move(retry->label), std::move(retry->body), retry->retries,
                               retry->interval_ms, std::move(retry->done));
                         },
                         new Retry{this, label, body, retries - 1, interval_ms, done});
                     return;
                   }
                   done();
                 });
}

bool GtkBackend::evaluate(std::string_view label, std::string body, ScriptCallback done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  auto* callback = new ScriptCallback(std::move(done));
  webkit_web_view_call_async_javascript_function(
      found->second->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCallback> callback(static_cast<ScriptCallback*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          (*callback)(unexpected(std::move(message)));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      callback);
  return true;
}

bool GtkBackend::snapshot(std::string_view label, std::string png_path,
                          std::function<void(Expected<void, std::string>)> done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  struct Pending {
    std::string path;
    std::function<void(Expected<void, std::string>)> done;
  };
  webkit_web_view_get_snapshot(
      found->second->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (surface == nullptr) {
          std::string message = error != nullptr ? error->message : "snapshot failed";
          if (error != nullptr) g_error_free(error);
          pending->done(unexpected(std::move(message)));
          return;
        }
        const cairo_status_t status = cairo_surface_write_to_png(surface, pending->path.c_str());
        cairo_surface_destroy(surface);
        if (status != CAIRO_STATUS_SUCCESS) {
          pending->done(unexpected(std::string(cairo_status_to_string(status))));
          return;
        }
        pending->done({});
      },
      new Pending{std::move(png_path), std::move(done)});
  return true;
}

bool GtkBackend::load_html(std::string_view label, std::string_view html,
                           std::string_view base_uri) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  webkit_web_view_load_html(found->second->view(), std::string(html).c_str(),
                            std::string(base_uri).c_str());
  return true;
}

bool GtkBackend::when_loaded(std::string_view label, std::function<void()> done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  if (found->second->loaded()) {
    done();
  } else {
    found->second->on_loaded(std::move(done));
  }
  return true;
}

}  // namespace vk::framework
