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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/restart.hpp"
#include "platform/signals.hpp"
#ifdef VK_HAVE_WEBKITGTK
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
void screenshot_when_answered(vk::framework::GtkBackend* backend, const std::string& path) {
  backend->evaluate_until_true(
      "main", "return document.body && document.body.dataset.answered === 'true';", 300, 100,
      [backend, path] {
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
  // Threads that the toolkit's libraries start before main runs have SIGINT
  // and SIGTERM unblocked; the kernel may hand either to one of them.
  signals.forward_to_waiter();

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
  // Cut off from the display, the toolkit ends the process at once, before
  // any exit sequence: said as any exit is.
  backend_options.display_lost_line =
      vk::app::exit_line(vk::framework::RunEvent{vk::framework::RunEventKind::ExitRequested, 1,
                                                 false, "the connection to the display was lost"});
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
      backend->when_loaded("main", [backend, path] { screenshot_when_answered(backend, path); });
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
      if (const auto early = signals.become_waiter()) {
        app.exit(0, vk::platform::describe_exit_request(*early));
      }
      for (;;) app.exit(0, vk::platform::describe_exit_request(signals.wait()));
    }).detach();
  };
  const auto outcome = vk::app::run_app(std::move(options));
  return vk::app::finish_run(outcome, [argv] { return vk::platform::restart_this_program(argv); });
}
