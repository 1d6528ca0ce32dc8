// velkor-orvane: the desktop program. It takes no command-line arguments of
// its own; a second start hands its arguments and working folder to the
// running one, which brings its main window forward, and exits with status 0.
// It opens its real window (WebKitGTK) when a display is available, and runs
// headless, saying so, when none is. With VK_SCREENSHOT=<file.png> it writes
// a picture of the main window's page once the page has answered its calls
// (for machines without a screen, where nobody sees the window). SIGINT and
// SIGTERM ask it to exit, through the same exit sequence as closing the last
// window; a restart asked for by the page is carried out once that sequence
// has run, by executing this program again.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/signals.hpp"
#ifdef VK_HAVE_WEBKITGTK
#include <glib-unix.h>
#include <glib.h>

#include "framework/gtk/gtk_backend.hpp"
#endif

namespace {

vk::platform::LaunchRequest this_launch(int argc, char** argv) {
  vk::platform::LaunchRequest launch;
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  if (!error) launch.working_folder = folder.string();
  launch.arguments.assign(argv, argv + argc);
  return launch;
}

#ifdef VK_HAVE_WEBKITGTK
// Waits (at most 30 s) until the page marks its answers shown, then writes the
// picture; the page is pictured as it is when the wait runs out.
void screenshot_when_answered(vk::framework::GtkBackend* backend, std::string path,
                              int tries_left) {
  backend->evaluate(
      "main", "return document.body && document.body.dataset.answered === 'true';",
      [backend, path, tries_left](const vk::framework::GtkBackend::ScriptResult& done) {
        if ((!done || *done != "true") && tries_left > 0) {
          struct Retry {
            vk::framework::GtkBackend* backend;
            std::string path;
            int tries_left;
          };
          g_timeout_add_once(
              100,
              [](gpointer data) {
                std::unique_ptr<Retry> retry(static_cast<Retry*>(data));
                screenshot_when_answered(retry->backend, retry->path, retry->tries_left);
              },
              new Retry{backend, path, tries_left - 1});
          return;
        }
        backend->snapshot("main", path, [path](vk::Expected<void, std::string> written) {
          if (written) {
            std::fprintf(stderr, "velkor-orvane: screenshot written to %s\n", path.c_str());
          } else {
            std::fprintf(stderr, "velkor-orvane: no screenshot: %s\n", written.error().c_str());
          }
        });
      });
}
#endif

}  // namespace

int main(int argc, char** argv) {
  vk::platform::ignore_sigpipe_once();
  const auto signals = vk::platform::ExitSignals::block();

  vk::app::RunOptions options;
  options.launch = this_launch(argc, argv);
  std::function<void(const vk::framework::AppHandle&)> on_ready;
#ifdef VK_HAVE_WEBKITGTK
  if (auto gtk = vk::framework::GtkBackend::create()) {
    vk::framework::GtkBackend* backend = gtk->get();
    options.backend = std::move(*gtk);
    const char* shot = std::getenv("VK_SCREENSHOT");
    on_ready = [backend, path = std::string(shot != nullptr ? shot : "")](
                   const vk::framework::AppHandle& app) {
      // The web engine's threads run with every signal unblocked, so SIGINT
      // and SIGTERM may land on one of them rather than in sigwait: a handler
      // on the main context asks for the same exit.
      for (int signal : {SIGINT, SIGTERM}) {
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal,
            [](gpointer data) -> gboolean {
              (void)static_cast<vk::framework::AppHandle*>(data)->exit(0);
              return G_SOURCE_CONTINUE;
            },
            new vk::framework::AppHandle(app),
            [](gpointer data) { delete static_cast<vk::framework::AppHandle*>(data); });
      }
      if (path.empty()) return;
      backend->when_loaded("main",
                           [backend, path] { screenshot_when_answered(backend, path, 300); });
    };
  } else {
    std::fprintf(stderr, "velkor-orvane: %s; running headless\n", gtk.error().c_str());
  }
#endif
  options.observer = [signals, on_ready](const vk::framework::AppHandle& app,
                                         const vk::framework::RunEvent& event) {
    if (event.kind != vk::framework::RunEventKind::Ready) return;
    if (on_ready) on_ready(app);
    // Detached: it sits in sigwait for the life of the process.
    std::thread([app, signals] {
      for (;;) {
        (void)signals.wait();
        app.exit(0);
      }
    }).detach();
  };
  const auto outcome = vk::app::run_app(std::move(options));
  if (!outcome.restart) return outcome.exit_code;

  ::execv("/proc/self/exe", argv);
  std::fprintf(stderr, "could not restart Velkor Orvane: %s\n", std::strerror(errno));
  return 1;
}
