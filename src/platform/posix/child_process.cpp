#include "platform/child_process.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/child_events.hpp"
#include "platform/posix/environment_block.hpp"
#include "platform/posix/pidfd.hpp"
#include "platform/posix/pipe.hpp"

namespace vk::platform {
namespace {

using detail::ChildOutputLines;
using detail::ChildState;
using detail::kChildFinalDrainLimit;
using detail::kChildReadChunk;

std::error_code errno_code(int value) { return {value, std::system_category()}; }

// The one thread per child: reads both pipes line by line and watches the
// pidfd; when the child has exited it takes what the pipes hold at that
// moment, reaps the child and queues the termination report. It never waits
// for end of file, so a grandchild that inherited the pipes cannot delay the
// report.
class EventThread final : detail::ChildWatcher {
 public:
  EventThread(std::shared_ptr<ChildState> state, UniqueFd stdin_write, UniqueFd stdout_read,
              UniqueFd stderr_read)
      : ChildWatcher(std::move(state), std::move(stdin_write)),
        out_{std::move(stdout_read), ChildOutputLines(state_->events, false)},
        err_{std::move(stderr_read), ChildOutputLines(state_->events, true)} {}

  void run() {
    ::pthread_setname_np(::pthread_self(), "vk-child-events");
    chunk_.resize(kChildReadChunk);
    watch_until_exit();
    drain(out_);
    drain(err_);
    ExitStatus status;
    if (auto reaped = reap_pidfd(state_->process.get()); reaped) {
      status = *reaped;
    } else {
      // Only possible when a rule of the header was broken; the report must
      // come all the same, or whoever waits for it would wait for ever.
      queue(ChildErrorReport{"could not reap the child: " + reaped.error().message()});
    }
    report_exit(out_.lines, err_.lines, status);
  }

 private:
  struct Pipe {
    UniqueFd fd;
    ChildOutputLines lines;
  };

  void watch_until_exit() {
    for (;;) {
      pollfd fds[3];
      nfds_t count = 0;
      int out_index = -1;
      int err_index = -1;
      if (out_.fd) {
        out_index = static_cast<int>(count);
        fds[count++] = {out_.fd.get(), POLLIN, 0};
      }
      if (err_.fd) {
        err_index = static_cast<int>(count);
        fds[count++] = {err_.fd.get(), POLLIN, 0};
      }
      const auto pid_index = count;
      fds[count++] = {state_->process.get(), POLLIN, 0};

      if (::poll(fds, count, -1) < 0) {
        const int failure = errno;
        if (failure == EINTR) continue;
        // Without poll the pipes cannot be read; closing them keeps the child
        // from blocking on a full pipe while the reap below waits for it.
        queue(ChildErrorReport{"could not watch the child: " + errno_code(failure).message()});
        out_.fd.reset();
        err_.fd.reset();
        return;
      }
      if (out_index >= 0 && fds[out_index].revents != 0) read_once(out_);
      if (err_index >= 0 && fds[err_index].revents != 0) read_once(err_);
      if (fds[pid_index].revents != 0) return;
    }
  }

  // Reads one chunk: its size, 0 when nothing is there now, or nullopt once
  // the pipe has been closed (end of file, or a failed read, reported).
  std::optional<std::size_t> read_once(Pipe& pipe) {
    ssize_t got = -1;
    do {
      got = ::read(pipe.fd.get(), chunk_.data(), chunk_.size());
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      pipe.lines.feed(std::string_view(chunk_.data(), static_cast<std::size_t>(got)));
      return static_cast<std::size_t>(got);
    }
    const int failure = got < 0 ? errno : 0;
    if (failure == EAGAIN) return 0;
    if (failure != 0) pipe.lines.report_read_failure(errno_code(failure).message());
    pipe.lines.finish();
    pipe.fd.reset();
    return std::nullopt;
  }

  void drain(Pipe& pipe) {
    std::size_t taken = 0;
    while (pipe.fd && taken < kChildFinalDrainLimit) {
      const auto got = read_once(pipe);
      if (!got || *got == 0) break;
      taken += *got;
    }
    pipe.fd.reset();
  }

  Pipe out_;
  Pipe err_;
  std::vector<char> chunk_;
};

struct FileActions {
  FileActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ok) ::posix_spawn_file_actions_destroy(&actions);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t actions;
  bool ok = false;
};

struct SpawnAttributes {
  SpawnAttributes() { ok = ::posix_spawnattr_init(&attributes) == 0; }
  ~SpawnAttributes() {
    if (ok) ::posix_spawnattr_destroy(&attributes);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t attributes;
  bool ok = false;
};

// Kills and reaps a child that we could not go on to watch, so that nothing is
// left behind by a failed start.
void abandon(pid_t pid) {
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Expected<void, std::error_code> ChildHandle::kill() const {
  return signal_pidfd(state_->process.get(), SIGKILL);
}

Expected<StartedChild, std::error_code> ChildCommand::start() const {
  const auto checked_program = detail::program_to_start(*this);
  if (!checked_program) return unexpected(checked_program.error());
  const std::filesystem::path& program = *checked_program;

  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : args_) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  std::vector<EnvironmentVariable> overrides;
  overrides.reserve(variables_.list.size());
  for (const auto& variable : variables_.list) {
    overrides.push_back({variable.name, variable.value.view()});
  }
  const auto environment = EnvironmentBlock::inherit_with(overrides);

  auto stdin_pipe = make_pipe();
  if (!stdin_pipe) return unexpected(stdin_pipe.error());
  auto stdout_pipe = make_pipe();
  if (!stdout_pipe) return unexpected(stdout_pipe.error());
  auto stderr_pipe = make_pipe();
  if (!stderr_pipe) return unexpected(stderr_pipe.error());

  FileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok || !attributes.ok) return unexpected(errno_code(ENOMEM));
  auto* fa = &actions.actions;
  auto* sa = &attributes.attributes;
  sigset_t empty_mask;
  sigset_t every_signal;
  sigemptyset(&empty_mask);
  sigfillset(&every_signal);
  // Each step reports its own error number; the first failure decides.
  int error = ::posix_spawn_file_actions_adddup2(fa, stdin_pipe->read_end.get(), STDIN_FILENO);
  if (error == 0)
    error = ::posix_spawn_file_actions_adddup2(fa, stdout_pipe->write_end.get(), STDOUT_FILENO);
  if (error == 0)
    error = ::posix_spawn_file_actions_adddup2(fa, stderr_pipe->write_end.get(), STDERR_FILENO);
  if (error == 0 && folder_) error = ::posix_spawn_file_actions_addchdir_np(fa, folder_->c_str());
  // Whatever a library of ours opened without close-on-exec stays ours.
  if (error == 0) error = ::posix_spawn_file_actions_addclosefrom_np(fa, STDERR_FILENO + 1);
  // An ignored SIGPIPE or a blocked signal of ours must not become the child's.
  if (error == 0) error = ::posix_spawnattr_setsigmask(sa, &empty_mask);
  if (error == 0) error = ::posix_spawnattr_setsigdefault(sa, &every_signal);
  if (error == 0) {
    error = ::posix_spawnattr_setflags(sa, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (error != 0) return unexpected(errno_code(error));

  pid_t pid = -1;
  // glibc reports a failed chdir or exec here (and reaps that child itself).
  error = ::posix_spawn(&pid, program.c_str(), fa, sa, argv.data(), environment.envp());
  if (error != 0) return unexpected(errno_code(error));

  stdin_pipe->read_end.reset();
  stdout_pipe->write_end.reset();
  stderr_pipe->write_end.reset();

  auto pidfd = open_pidfd(pid);
  if (!pidfd) {
    abandon(pid);
    return unexpected(pidfd.error());
  }
  if (auto made = set_nonblocking(stdout_pipe->read_end.get()); !made) {
    abandon(pid);
    return unexpected(made.error());
  }
  if (auto made = set_nonblocking(stderr_pipe->read_end.get()); !made) {
    abandon(pid);
    return unexpected(made.error());
  }

  auto state = std::make_shared<ChildState>(pid, std::move(*pidfd));
  auto watcher = std::make_unique<EventThread>(state, std::move(stdin_pipe->write_end),
                                               std::move(stdout_pipe->read_end),
                                               std::move(stderr_pipe->read_end));
  return detail::watch_child(std::move(state), std::move(watcher), [pid] { abandon(pid); });
}

Expected<SidecarFolder, std::error_code> SidecarFolder::beside_executable() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return unexpected(error);
  return SidecarFolder(executable.parent_path());
}

}  // namespace vk::platform
