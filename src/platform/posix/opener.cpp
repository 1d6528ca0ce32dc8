#include "platform/opener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "common/fatal.hpp"
#include "platform/unique_fd.hpp"

namespace vk::platform {

// Waits for the handlers we started, so that each is reaped as soon as it
// ends. One thread polls a pidfd per child and an eventfd that wakes it when
// a child is added or the opener goes away.
class DesktopOpener::Reaper {
 public:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_) fatal("opener: cannot create an eventfd");
    thread_ = std::thread([this] { run(); });
  }
  ~Reaper() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    poke();
    thread_.join();
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  void watch(pid_t pid) VK_EXCLUDES(mutex_) {
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd) {
      // Without pidfds (an old kernel) the child is reaped at the next
      // wake-up after it ended, at the latest when the opener goes away.
      MutexLock lock(mutex_);
      unwatched_.push_back(pid);
      return;
    }
    {
      MutexLock lock(mutex_);
      children_.push_back(Child{pid, std::move(pidfd)});
    }
    poke();
  }

 private:
  struct Child {
    pid_t pid;
    UniqueFd pidfd;
  };

  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  void run() VK_EXCLUDES(mutex_) {
    std::vector<pollfd> fds;
    for (;;) {
      {
        MutexLock lock(mutex_);
        reap_unwatched();
        if (stopping_) return;
        fds.assign(1, pollfd{wake_.get(), POLLIN, 0});
        for (const auto& child : children_) fds.push_back(pollfd{child.pidfd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
      }
      MutexLock lock(mutex_);
      std::erase_if(children_, [](const Child& child) {
        int status = 0;
        return ::waitpid(child.pid, &status, WNOHANG) != 0;
      });
    }
  }

  void reap_unwatched() VK_REQUIRES(mutex_) {
    std::erase_if(unwatched_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });
  }

  UniqueFd wake_;
  Mutex mutex_;
  std::vector<Child> children_ VK_GUARDED_BY(mutex_);
  std::vector<pid_t> unwatched_ VK_GUARDED_BY(mutex_);
  bool stopping_ VK_GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

namespace {

// posix_spawn's attribute and file-action objects, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    ok_ = ::posix_spawnattr_init(&attributes_) == 0;
    ok_ = ::posix_spawn_file_actions_init(&actions_) == 0 && ok_;
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // A session of its own (a terminal's signals meant for us do not reach the
  // browser), no blocked signals, every signal at its default, and the
  // standard streams on /dev/null.
  bool prepare() {
    if (!ok_) return false;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    const short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    return ::posix_spawnattr_setflags(&attributes_, flags) == 0 &&
           ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
           ::posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
           ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0) ==
               0 &&
           ::posix_spawn_file_actions_addopen(&actions_, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) ==
               0 &&
           ::posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, STDERR_FILENO) == 0;
  }

  posix_spawnattr_t* attributes() { return &attributes_; }
  posix_spawn_file_actions_t* actions() { return &actions_; }

 private:
  bool ok_ = false;
  posix_spawnattr_t attributes_;
  posix_spawn_file_actions_t actions_;
};

bool passable(std::string_view target) {
  return !target.empty() && target.find('\0') == std::string_view::npos;
}

// The child's wait status once it has ended and been reaped, within `bound`
// and before `stop`; nullopt while it still runs (it is then left unreaped).
std::optional<int> exit_within(pid_t pid, std::chrono::milliseconds bound,
                               const std::stop_token& stop) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // Written when stop is requested, so the poll below wakes at once.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const std::stop_callback on_stop(stop, [&stopped] {
    if (!stopped) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(stopped.get(), &one, sizeof one);
  });
  for (;;) {
    int status = 0;
    const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return status;
    if (reaped < 0 && errno != EINTR) return std::nullopt;
    if (stop.stop_requested()) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidfd && stopped) {
      std::array<pollfd, 2> events{pollfd{pidfd.get(), POLLIN, 0},
                                   pollfd{stopped.get(), POLLIN, 0}};
      (void)::poll(events.data(), events.size(),
                   static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      // Without pidfds (an old kernel) or an eventfd: look again shortly.
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

Expected<void, OpenFailure> judged(const std::string& program, int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFSIGNALED(status)) {
    return unexpected(
        OpenFailure{EIO, program + " was ended by signal " + std::to_string(WTERMSIG(status))});
  }
  return unexpected(
      OpenFailure{EIO, program + " ended with status " + std::to_string(WEXITSTATUS(status))});
}

}  // namespace

DesktopOpener::DesktopOpener(std::vector<std::string> command, std::chrono::milliseconds file_wait)
    : command_(std::move(command)), file_wait_(file_wait), reaper_(std::make_unique<Reaper>()) {
  if (command_.empty()) fatal("opener: empty command");
}

DesktopOpener::~DesktopOpener() = default;

Expected<void, OpenFailure> DesktopOpener::open_url(std::string_view url) {
  // A URL is never an option of the handler.
  if (!passable(url) || url.front() == '-') return unexpected(OpenFailure{EINVAL});
  return start(std::string(url), false);
}

Expected<void, OpenFailure> DesktopOpener::open_folder(const std::filesystem::path& folder) {
  std::error_code error;
  // Absolute, so the path begins with "/" and cannot read as an option.
  const auto absolute = std::filesystem::absolute(folder, error);
  if (error) return unexpected(OpenFailure{error.value()});
  const std::string text = absolute.string();
  if (!passable(text)) return unexpected(OpenFailure{EINVAL});
  return start(text, false);
}

Expected<void, OpenFailure> DesktopOpener::open_file(const std::filesystem::path& file,
                                                     const std::stop_token& stop) {
  // Absolute, so it begins with "/": the handler reads it as a path, never as
  // an option or a URL.
  auto absolute = openable_file(file);
  if (!absolute) return unexpected(std::move(absolute.error()));
  return start(absolute->string(), true, stop);
}

Expected<void, OpenFailure> DesktopOpener::start(const std::string& target, bool wait_for_exit,
                                                 const std::stop_token& stop) {
  SpawnSetup setup;
  if (!setup.prepare()) return unexpected(OpenFailure{ENOMEM});
  std::vector<char*> argv;
  argv.reserve(command_.size() + 2);
  for (const auto& part : command_) argv.push_back(const_cast<char*>(part.c_str()));
  argv.push_back(const_cast<char*>(target.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawnp(&pid, argv[0], setup.actions(), setup.attributes(), argv.data(), environ);
  if (spawned != 0) return unexpected(OpenFailure{spawned});
  if (wait_for_exit) {
    if (auto status = exit_within(pid, file_wait_, stop)) {
      return judged(std::filesystem::path(command_.front()).filename().string(), *status);
    }
  }
  reaper_->watch(pid);
  return {};
}

}  // namespace vk::platform
