// velkor-orvane: the desktop program. It takes no command-line arguments of
// its own; a second start hands its arguments and working folder to the
// running one, which brings its main window forward, and exits with status 0.
// It opens its real window (WebKitGTK) when a display is available, and runs
// headless when none is (saying so when the display named cannot be opened). With
// VK_SCREENSHOT=<file.png> it writes a picture of the main window's page once the page has answered
// its calls (for machines without a screen, where nobody sees the window); without a window it says
// on standard error that VK_SCREENSHOT is ignored. SIGINT and SIGTERM ask
// it to exit, through the same exit sequence as closing the last window; a restart asked for by the
// page is carried out once that sequence has run, by executing this program again.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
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
#include <glib.h>

#include "config/default_icon.hpp"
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

// Threads that the toolkit's libraries start before main runs have SIGINT and
// SIGTERM unblocked, so the kernel may hand either signal to one of them
// rather than to the thread in sigwait. A handler there passes it on to that
// thread (where it is blocked, so sigwait takes it). Process-wide because a
// signal handler can reach nothing else.
std::atomic<bool> g_waiter_ready{false};
pthread_t g_waiter{};
std::atomic<int> g_early_signal{0};

void forward_exit_signal(int number) {
  if (g_waiter_ready.load()) {
    (void)::pthread_kill(g_waiter, number);
  } else {
    g_early_signal.store(number);
  }
}

}  // namespace

int main(int argc, char** argv) {
  vk::platform::ignore_sigpipe_once();
  const auto signals = vk::platform::ExitSignals::block();
  struct sigaction forward {};
  forward.sa_handler = &forward_exit_signal;
  sigemptyset(&forward.sa_mask);
  (void)::sigaction(SIGINT, &forward, nullptr);
  (void)::sigaction(SIGTERM, &forward, nullptr);

  vk::app::RunOptions options;
  options.launch = this_launch(argc, argv);
  std::function<void(const vk::framework::AppHandle&)> on_ready;
#ifdef VK_HAVE_WEBKITGTK
  // Without a display the toolkit is never started: it would leave threads
  // behind that take SIGINT and SIGTERM away from the exit sequence.
  const auto is_set = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
  };
  vk::framework::GtkBackendOptions backend_options;
  const auto icon = vk::config::default_window_icon();
  backend_options.icon = {static_cast<int>(vk::config::kDefaultIconSide),
                          static_cast<int>(vk::config::kDefaultIconSide),
                          std::vector<unsigned char>(icon.begin(), icon.end())};
  auto gtk = is_set("DISPLAY") || is_set("WAYLAND_DISPLAY")
                 ? vk::framework::GtkBackend::create(std::move(backend_options))
                 : vk::Expected<std::unique_ptr<vk::framework::GtkBackend>, std::string>(
                       vk::unexpected(std::string()));
  const char* shot = std::getenv("VK_SCREENSHOT");
  if (gtk) {
    vk::framework::GtkBackend* backend = gtk->get();
    options.backend = std::move(*gtk);
    on_ready = [backend,
                path = std::string(shot != nullptr ? shot : "")](const vk::framework::AppHandle&) {
      if (path.empty()) return;
      backend->when_loaded("main",
                           [backend, path] { screenshot_when_answered(backend, path, 300); });
    };
  } else if (!gtk.error().empty()) {
    std::fprintf(stderr, "velkor-orvane: %s; running headless\n", gtk.error().c_str());
  }
  const bool windowed = static_cast<bool>(gtk);
#else
  const bool windowed = false;
#endif
  if (const char* wanted = std::getenv("VK_SCREENSHOT");
      !windowed && wanted != nullptr && *wanted != '\0') {
    std::fprintf(stderr, "velkor-orvane: VK_SCREENSHOT ignored: there is no window\n");
  }
  options.observer = [signals, on_ready](const vk::framework::AppHandle& app,
                                         const vk::framework::RunEvent& event) {
    if (event.kind != vk::framework::RunEventKind::Ready) return;
    if (on_ready) on_ready(app);
    // Detached: it sits in sigwait for the life of the process.
    std::thread([app, signals] {
      g_waiter = ::pthread_self();
      g_waiter_ready.store(true);
      if (g_early_signal.load() != 0) app.exit(0);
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
