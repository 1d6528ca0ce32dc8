// velkor-orvane: the desktop program. It takes no command-line arguments of
// its own; a second start hands its arguments and working folder to the
// running one, which brings its main window forward, and exits with status 0.
// Until a window back end for this desktop lands it runs headless. SIGINT and
// SIGTERM ask it to exit, through the same exit sequence as closing the last
// window; a restart asked for by the page is carried out once that sequence
// has run, by executing this program again.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/run.hpp"
#include "platform/signals.hpp"

namespace {

vk::platform::LaunchRequest this_launch(int argc, char** argv) {
  vk::platform::LaunchRequest launch;
  std::error_code error;
  const auto folder = std::filesystem::current_path(error);
  if (!error) launch.working_folder = folder.string();
  launch.arguments.assign(argv, argv + argc);
  return launch;
}

}  // namespace

int main(int argc, char** argv) {
  vk::platform::ignore_sigpipe_once();
  const auto signals = vk::platform::ExitSignals::block();

  vk::app::RunOptions options;
  options.launch = this_launch(argc, argv);
  options.observer = [signals](const vk::framework::AppHandle& app,
                               const vk::framework::RunEvent& event) {
    if (event.kind != vk::framework::RunEventKind::Ready) return;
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
