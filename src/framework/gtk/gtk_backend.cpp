/*
 * Puts the window back end into effect over one web context and one GLib main loop, both held by
 * the shared Impl. `create` opens the display before anything else is built; `attach` then
 * supplies the host that answers scheme requests, and `run` turns the loop until `quit`. Calls
 * about a window look its label up in the Impl's `windows_` and answer false or none when it is
 * absent. Script and snapshot results come back later through the loop, each carried by a small
 * heap object that its completion callback frees.
 */
#include "framework/gtk/gtk_backend.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <utility>

#include "framework/gtk/backend_impl.hpp"
#include "framework/gtk/geometry.hpp"
#include "framework/gtk/gtk_window.hpp"
#include "framework/gtk/scheme_handler.hpp"
#include "framework/gtk/x_errors.hpp"

namespace vk::framework {

// The context's callbacks receive this object as a plain pointer with no destroy notice, so the
// Impl has to stay at one address for as long as the context can call back.
GtkBackend::Impl::Impl(GtkBackendOptions options) : options_(std::move(options)) {
  context_ = webkit_web_context_new();
  // WebKit accepts this setting only before the context has started a web process, so it comes
  // ahead of everything that could load a page.
  webkit_web_context_set_sandbox_enabled(context_, options_.sandbox ? TRUE : FALSE);
  webkit_web_context_register_uri_scheme(
      context_, std::string(kAppScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer data) {
        // `host_` is read at each request and not captured at registration, because `attach` sets
        // it only after this constructor has run.
        gtk::serve_scheme_request(request, static_cast<Impl*>(data)->host_);
      },
      this, nullptr);
  // No page writes a file without the user: downloads are refused (no part
  // of the application downloads through the web engine), before the web
  // engine decides where the file would go.
  g_signal_connect(
      context_, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
        const auto& refused = static_cast<Impl*>(data)->options_.download_refused;
        WebKitURIRequest* request = webkit_download_get_request(download);
        const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
        // A copy, since the text belongs to the request and is still needed after the cancel
        // below. A download without a request or URI is reported as an empty string.
        const std::string what = uri != nullptr ? uri : "";
        // A second barrier, connected before the cancel: should the engine still ask for a
        // destination, the handler cancels again and returns TRUE, which marks the question as
        // handled so that no default destination is chosen.
        g_signal_connect(
            download, "decide-destination",
            G_CALLBACK(+[](WebKitDownload* refused_download, const gchar*, gpointer) -> gboolean {
              webkit_download_cancel(refused_download);
              return TRUE;
            }),
            nullptr);
        webkit_download_cancel(download);
        // Called last, so whoever listens sees a download that has already been cancelled.
        if (refused) refused(what);
      }),
      this);
  // The manager belongs to the context and is not released here. Secure keeps the application's
  // scheme from counting as mixed content; CORS-enabled lets cross-origin requests be made to it
  // under the usual CORS checks.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
}

// Gives back the references taken by the constructor and by `run`; `loop_` is still null when
// `run` never got as far as making one. The queue, which other threads post to, is closed ahead of
// both.
GtkBackend::Impl::~Impl() {
  queue_->close();
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  g_object_unref(context_);
}

GtkBackend::GtkBackend(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here and not in the header, because destroying the unique_ptr needs the complete Impl
// and the header only declares it.
GtkBackend::~GtkBackend() = default;

std::size_t GtkBackend::end_threads(std::chrono::milliseconds bound) {
  return impl_->window_threads_->end(bound);
}

Expected<std::unique_ptr<GtkBackend>, std::string> GtkBackend::create(GtkBackendOptions options) {
  if (gtk_init_check(nullptr, nullptr) == FALSE) {
    // Name the display that failed, as the toolkit would have tried it.
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    const char* x11 = g_getenv("DISPLAY");
    std::string name;
    // DISPLAY is named first when both variables are set, and an empty variable counts as unset.
    // With DISPLAY=":99" the message is "cannot open display :99".
    if (x11 != nullptr && *x11 != '\0') {
      name = x11;
    } else if (wayland != nullptr && *wayland != '\0') {
      name = wayland;
    }
    if (name.empty()) {
      return unexpected(
          std::string("cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY is set)"));
    }
    return unexpected("cannot open display " + name);
  }
  // A window destroyed by another client must not end the program.
  gtk::install_x_error_policy(gdk_display_get_default(), options.display_lost_line);
  // `options` is moved from here, so the X error policy above has to read its line first. Plain
  // `new` is used because the constructor is private and make_unique could not reach it.
  return std::unique_ptr<GtkBackend>(new GtkBackend(std::make_unique<Impl>(std::move(options))));
}

// Only the address is kept: the host stays the caller's and has to outlive its use by the back
// end.
void GtkBackend::attach(BackendHost& host) { impl_->host_ = &host; }

bool GtkBackend::post(UniqueFunction<void()> task) { return impl_->queue_->post(std::move(task)); }

void GtkBackend::run() {
  // A `quit` that came before the loop existed had nothing to stop; the flag it left makes this
  // return at once instead of running with no one left to end it.
  if (impl_->quit_requested_) return;
  if (impl_->loop_ == nullptr) impl_->loop_ = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(impl_->loop_);
}

void GtkBackend::quit() {
  impl_->quit_requested_ = true;
  if (impl_->loop_ != nullptr) g_main_loop_quit(impl_->loop_);
}

void GtkBackend::run_pending() {
  // Never blocks: it dispatches what is ready until an iteration finds nothing. The queue is
  // drained afterwards, so events raised by those tasks wait for a later iteration.
  while (g_main_context_iteration(nullptr, FALSE) == TRUE) {
  }
  impl_->queue_->drain();
}

Expected<std::unique_ptr<BackendWindow>, std::string> GtkBackend::create_window(
    const WindowSettings& settings) {
  // The label is the key by which the other calls find a window, so a duplicate is refused before
  // any window is built.
  if (impl_->windows_.find(settings.label) != impl_->windows_.end()) {
    return unexpected("a window labelled `" + settings.label + "` already exists");
  }
  return std::unique_ptr<BackendWindow>(std::make_unique<Impl::Window>(*impl_, settings));
}

std::vector<MonitorInfo> GtkBackend::monitors() const {
  std::vector<MonitorInfo> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return out;
  // The primary monitor goes first and is skipped in the loop: with three monitors and the second
  // one primary, the order is 1, 0, 2. Where GDK reports no primary, the list keeps GDK's own
  // order.
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  if (primary != nullptr) out.push_back(gtk::monitor_info(primary));
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != nullptr && monitor != primary) out.push_back(gtk::monitor_info(monitor));
  }
  return out;
}

Expected<PhysicalPosition, std::string> GtkBackend::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return unexpected(std::string("the display has no pointer"));
  // The server's position is already physical and needs no scaling. The path below is for displays
  // where it is not to be had.
  if (const auto server = gtk::server_pointer(display)) return *server;
  int x = 0;
  int y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // GDK's position is logical, so it takes the scale of the monitor under it: (400, 300) on a
  // monitor of scale 2 becomes (800, 600). Without a monitor there, the scale is 1.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  const double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
  return PhysicalPosition{gtk::to_physical(x, scale), gtk::to_physical(y, scale)};
}

bool GtkBackend::place_window(std::string_view label, int x, int y, int width, int height) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  return found->second->place(x, y, width, height);
}

std::size_t GtkBackend::open_replies() const { return impl_->open_replies_->load(); }

std::optional<bridge::PageEvents::Held> GtkBackend::page_events(std::string_view label) const {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return std::nullopt;
  return found->second->events_held();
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
                   // An exception counts like any answer other than "true". `retries` is what
                   // remains: 3 allows four runs in all, and at 0 `done` is called whatever the
                   // answer was.
                   if ((!answer || *answer != "true") && retries > 0) {
                     struct Retry {
                       GtkBackend* backend;
                       std::string label;
                       std::string body;
                       int retries;
                       unsigned interval_ms;
                       std::function<void()> done;
                     };
                     // The timer fires once and its callback owns the Retry. The back end is held
                     // as a plain pointer and must still exist then. Label, body and `done` are
                     // copied into it, as this lambda's captures are const.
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

namespace {

// Runs `body` in the page of window `label`, in `world` (none: the page's).
bool evaluate_in(GtkBackend::Impl& impl, std::string_view label, const std::string& body,
                 const char* world, GtkBackend::ScriptCallback done) {
  using ScriptCallback = GtkBackend::ScriptCallback;
  auto found = impl.windows_.find(label);
  // `done` is dropped uncalled when this returns false; after a true it is called once, from the
  // completion callback.
  if (found == impl.windows_.end() || found->second->view() == nullptr) return false;
  auto* callback = new ScriptCallback(std::move(done));
  webkit_web_view_call_async_javascript_function(
      found->second->view(), body.c_str(), static_cast<gssize>(body.size()), nullptr, world,
      nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<ScriptCallback> callback(static_cast<ScriptCallback*>(data));
        GError* error = nullptr;
        // A null value means that the script threw or could not be run; the error, where there is
        // one, then has to be freed here.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string message = error != nullptr ? error->message : "script failed";
          if (error != nullptr) g_error_free(error);
          (*callback)(unexpected(std::move(message)));
          return;
        }
        char* json = jsc_value_to_json(value, 0);
        // A result that has no JSON form, such as undefined, may give no text and is handed on as
        // "null".
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      callback);
  return true;
}

}  // namespace

bool GtkBackend::evaluate(std::string_view label, const std::string& body, ScriptCallback done) {
  return evaluate_in(*impl_, label, body, nullptr, std::move(done));
}

bool GtkBackend::evaluate_on_channel(std::string_view label, const std::string& body,
                                     ScriptCallback done) {
  return evaluate_in(*impl_, label, body, gtk::kChannelWorld, std::move(done));
}

bool GtkBackend::snapshot(std::string_view label, std::string png_path,
                          std::function<void(Expected<void, std::string>)> done) {
  // As with scripts, false means that `done` will not be called, and true only that the snapshot
  // has been started.
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end() || found->second->view() == nullptr) return false;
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
        // The file is written on the main thread, which waits for it. The status is kept so that
        // the surface can be released before either outcome is reported.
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
  if (found == impl_->windows_.end() || found->second->view() == nullptr) return false;
  // The views are copied into strings because WebKit reads up to a terminating zero, which a view
  // need not have; HTML with a zero byte inside would end there.
  webkit_web_view_load_html(found->second->view(), std::string(html).c_str(),
                            std::string(base_uri).c_str());
  return true;
}

bool GtkBackend::load_uri(std::string_view label, std::string_view uri) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end() || found->second->view() == nullptr) return false;
  webkit_web_view_load_uri(found->second->view(), std::string(uri).c_str());
  return true;
}

bool GtkBackend::when_loaded(std::string_view label, std::function<void()> done) {
  auto found = impl_->windows_.find(label);
  if (found == impl_->windows_.end()) return false;
  // On a loaded page `done` runs before this call returns, so callers must be ready for it at
  // once; otherwise the window takes it over.
  if (found->second->loaded()) {
    done();
  } else {
    found->second->on_loaded(std::move(done));
  }
  return true;
}

}  // namespace vk::framework
