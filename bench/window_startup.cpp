// vk-window-startup: the window rows, measured from outside. Each repetition
// starts the shell's program and the bare WebKitGTK program of the benchmarks
// (vk-bare-webkit, the same page from the same scheme), one after the other
// in a random order, on the display it is given. For each it times from the
// start of the process to the first paint of the placeholder page (the first
// moment a pixel of the window shows the page's background colour), then,
// the page loaded and settled, sums the resident memory of the process and
// every process under it (the web engine's). Prints one line per repetition:
//
//   startup <program s> <bare s> rss <program bytes> <bare bytes>
//
//   vk-window-startup <repetitions>   (on a display: tests/support/xvfb_session)
//
// Each program keeps a home folder of its own across repetitions, set up by
// one run first that is not counted, so no repetition pays a first start.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The placeholder page's background (ui/app.css), as a 24-bit pixel.
constexpr unsigned long kPageBackground = 0x14161a;
// Time left after the first paint for the page to finish loading and settle
// before memory is read, the same for both programs.
constexpr auto kSettle = 3s;
constexpr auto kPaintBound = 60s;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

struct Program {
  std::string name;
  std::vector<std::string> argv;
  std::filesystem::path home;
};

// The pixel near the bottom middle of every viewable top-level window at
// least as large as the main window's minimum: true when one shows the page.
bool page_painted(Display* display) {
  Window root = DefaultRootWindow(display);
  Window parent = 0;
  Window root_return = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, root, &root_return, &parent, &children, &count) == 0) return false;
  bool painted = false;
  for (unsigned int i = 0; i < count && !painted; ++i) {
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display, children[i], &attributes) == 0) continue;
    if (attributes.map_state != IsViewable || attributes.width < 1000 || attributes.height < 700)
      continue;
    XImage* image = XGetImage(display, children[i], attributes.width / 2, attributes.height - 20, 1,
                              1, AllPlanes, ZPixmap);
    if (image == nullptr) continue;
    painted = (XGetPixel(image, 0, 0) & 0xFFFFFF) == kPageBackground;
    XDestroyImage(image);
  }
  if (children != nullptr) XFree(children);
  return painted;
}

std::size_t rss_of(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      std::istringstream numbers(line.substr(6));
      std::size_t kib = 0;
      numbers >> kib;
      return kib * 1024;
    }
  }
  return 0;
}

int parent_of(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  char state = 0;
  int parent = -1;
  rest >> state >> parent;
  return parent;
}

// The resident memory of `root` and every process under it.
std::size_t tree_rss(int root) {
  std::vector<std::pair<int, int>> processes;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid > 0) processes.emplace_back(pid, parent_of(pid));
    }
    ::closedir(proc);
  }
  std::set<int> tree{root};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : processes) {
      if (tree.count(parent) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  std::size_t total = 0;
  for (const int pid : tree) total += rss_of(pid);
  return total;
}

void stop(pid_t child) {
  ::kill(child, SIGTERM);
  const auto deadline = Clock::now() + 20s;
  int status = 0;
  while (::waitpid(child, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

struct Reading {
  double seconds = 0;
  std::size_t rss = 0;
};

std::optional<Reading> measure(Display* display, const Program& program) {
  // A window left by the one before would be taken for this one's.
  const auto clear_by = Clock::now() + 10s;
  while (page_painted(display)) {
    if (Clock::now() >= clear_by) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    const std::string home = program.home.string();
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    // Their warnings (no accessibility bus on this display) are not ours to show.
    const int quiet = ::open("/dev/null", O_WRONLY);
    if (quiet >= 0) ::dup2(quiet, STDERR_FILENO);
    std::vector<char*> argv;
    for (const std::string& arg : program.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Reading reading;
  bool painted = false;
  while (Clock::now() - start < kPaintBound) {
    if (page_painted(display)) {
      painted = true;
      break;
    }
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) {
      std::fprintf(stderr, "%s ended before its first paint\n", program.name.c_str());
      return std::nullopt;
    }
    std::this_thread::sleep_for(500us);
  }
  reading.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (painted) {
    std::this_thread::sleep_for(kSettle);
    reading.rss = tree_rss(child);
  } else {
    std::fprintf(stderr, "%s showed no page within %lld s\n", program.name.c_str(),
                 static_cast<long long>(kPaintBound / 1s));
  }
  stop(child);
  if (!painted) return std::nullopt;
  return reading;
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "vk-window-startup: no display\n");
    return 2;
  }
  XSetErrorHandler(&ignore_x_errors);
  const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  char pattern[] = "/tmp/vk-window-startup-XXXXXX";
  const char* made = ::mkdtemp(pattern);
  if (made == nullptr) return 2;
  const std::filesystem::path work(made);
  Program shell{"velkor-orvane", {(here / "velkor-orvane").string()}, work / "shell"};
  Program bare{"vk-bare-webkit", {(here / "vk-bare-webkit").string(), VK_UI_DIR}, work / "bare"};
  for (const Program* program : {&shell, &bare}) {
    for (const char* sub : {"config", "data", "cache", "runtime"})
      std::filesystem::create_directories(program->home / sub);
    std::filesystem::permissions(program->home / "runtime", std::filesystem::perms::owner_all);
  }
  int status = 0;
  // A first start of each, not counted: folders set up, files in the cache.
  if (!measure(display, shell) || !measure(display, bare)) status = 1;
  std::mt19937 order(std::random_device{}());
  for (int i = 0; i < repetitions && status == 0; ++i) {
    std::optional<Reading> first;
    std::optional<Reading> second;
    const bool shell_first = (order() & 1U) != 0;
    first = measure(display, shell_first ? shell : bare);
    second = measure(display, shell_first ? bare : shell);
    if (!first || !second) {
      status = 1;
      break;
    }
    const Reading& of_shell = shell_first ? *first : *second;
    const Reading& of_bare = shell_first ? *second : *first;
    std::printf("startup %.6f %.6f rss %zu %zu\n", of_shell.seconds, of_bare.seconds, of_shell.rss,
                of_bare.rss);
    std::fflush(stdout);
  }
  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return status;
}
