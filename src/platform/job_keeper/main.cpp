// vk-job-keeper: keeps one process tree together for the program that started
// it, and ends the whole tree when told to or when that program is gone.
//
//   vk-job-keeper PROGRAM [ARGUMENTS...]
//
// Started with the tree's standard streams on fds 0-2 and the control socket
// on fd 3 (see keeper_protocol.hpp). The keeper becomes a child subreaper, so
// every descendant of PROGRAM that loses its parent (after setsid or a double
// fork too) is re-parented to the keeper and stays in the tree. It runs
// PROGRAM as the leader, reports the leader's exit and the tree's end, and on
// "kill", on end of file on the socket (the program exited or was killed) or
// on SIGTERM, SIGINT or SIGHUP it kills the tree: every child it has, round
// after round, until none is left.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/job_keeper/keeper_protocol.hpp"

namespace {

namespace keeper = vk::platform::keeper;

constexpr int kControl = keeper::kControlFd;

// How long one kill round waits for a death before it lists the children again.
constexpr int kKillRoundMs = 50;

class Reporter {
 public:
  void send(std::string_view text) {
    if (!peer_alive_) return;
    ssize_t sent;
    do {
      // Never blocks and never raises SIGPIPE: a program that stopped reading
      // must not keep the keeper from killing the tree.
      sent = ::send(kControl, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) peer_alive_ = false;
  }

  void send(std::string_view prefix, std::uint32_t value) {
    char text[keeper::kMaxMessageBytes];
    std::memcpy(text, prefix.data(), prefix.size());
    const auto result = std::to_chars(text + prefix.size(), text + sizeof text, value);
    send(std::string_view(text, static_cast<std::size_t>(result.ptr - text)));
  }

  [[nodiscard]] bool peer_alive() const { return peer_alive_; }
  void peer_gone() { peer_alive_ = false; }

 private:
  bool peer_alive_ = true;
};

std::uint32_t leader_code(int status) {
  if (WIFEXITED(status)) return static_cast<std::uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return 255;
}

// Reaps every child that has ended, reporting the leader. True once the
// keeper has no child left (the leader included).
bool reap_ended(pid_t leader, Reporter& reporter) {
  for (;;) {
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == leader) reporter.send(keeper::kLeaderExited, leader_code(status));
      continue;
    }
    if (pid == 0) return false;
    if (errno == EINTR) continue;
    return errno == ECHILD;
  }
}

std::string read_all(const char* path) {
  std::string text;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// SIGKILLs every child the keeper has now. Unreaped, a child's pid cannot be
// reused, so each signal reaches a process of the tree. The children of the
// killed ones become the keeper's and fall to the next round.
void kill_children() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return;  // the next round tries again
  while (const dirent* task = ::readdir(tasks)) {
    if (task->d_name[0] == '.') continue;
    const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
    const std::string list = read_all(path.c_str());
    std::size_t at = 0;
    while (at < list.size()) {
      const std::size_t end = list.find(' ', at);
      const std::string_view word(list.data() + at,
                                  (end == std::string::npos ? list.size() : end) - at);
      pid_t pid = 0;
      const auto parsed = std::from_chars(word.data(), word.data() + word.size(), pid);
      if (parsed.ec == std::errc() && pid > 0) ::kill(pid, SIGKILL);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  ::closedir(tasks);
}

int keep(pid_t leader, int signals, Reporter& reporter) {
  bool killing = false;
  for (;;) {
    if (reap_ended(leader, reporter)) {
      reporter.send(keeper::kEmpty);
      return 0;
    }
    if (killing) kill_children();

    pollfd watched[2] = {{signals, POLLIN, 0}, {kControl, POLLIN, 0}};
    const nfds_t count = reporter.peer_alive() && !killing ? 2 : 1;
    if (::poll(watched, count, killing ? kKillRoundMs : -1) < 0) continue;

    if (watched[0].revents != 0) {
      signalfd_siginfo info;
      while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) killing = true;
      }
    }
    if (count == 2 && watched[1].revents != 0) {
      char message[keeper::kMaxMessageBytes];
      const ssize_t got = ::recv(kControl, message, sizeof message, MSG_DONTWAIT);
      if (got > 0) {
        // Only "kill" means anything; other texts are ignored.
        if (std::string_view(message, static_cast<std::size_t>(got)) == keeper::kKill) {
          killing = true;
        }
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // The program closed its end, exited or was killed: kill-on-close.
        reporter.peer_gone();
        killing = true;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // fd 3 arrives through dup2 and so is inheritable; no process of the tree may
  // hold it, or the program's exit would not reach the keeper as end of file.
  if (::fcntl(kControl, F_SETFD, FD_CLOEXEC) != 0) return 2;
  Reporter reporter;
  const auto fail = [&reporter](int error) {
    reporter.send(keeper::kFailed, static_cast<std::uint32_t>(error));
    return 1;
  };
  if (argc < 2) return fail(EINVAL);

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return fail(errno);
  // A kill finds the tree through this list; without it no tree is kept.
  const std::string children = "/proc/self/task/" + std::to_string(::getpid()) + "/children";
  if (::access(children.c_str(), R_OK) != 0) return fail(errno);

  sigset_t watched;
  ::sigemptyset(&watched);
  for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&watched, signal);
  sigset_t original;
  if (::sigprocmask(SIG_BLOCK, &watched, &original) != 0) return fail(errno);
  const int signals = ::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0) return fail(errno);

  // The leader reports a failed exec through this pipe; a successful exec
  // closes it.
  int exec_report[2];
  if (::pipe2(exec_report, O_CLOEXEC) != 0) return fail(errno);
  const pid_t keeper_pid = ::getpid();
  const pid_t leader = ::fork();
  if (leader < 0) return fail(errno);
  if (leader == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper_pid) ::_exit(127);  // the keeper died before the line above
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    ::execv(argv[1], argv + 1);
    const int error = errno;
    (void)!::write(exec_report[1], &error, sizeof error);
    ::_exit(127);
  }
  ::close(exec_report[1]);
  int error = 0;
  ssize_t got;
  do {
    got = ::read(exec_report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(exec_report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int status;
    while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(error);
  }
  reporter.send(keeper::kStarted, static_cast<std::uint32_t>(leader));

  // Kept open here, the tree's pipes would hide end of input from the leader
  // and end of output from the program.
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) {
    if (null >= 0) {
      ::dup2(null, fd);
    } else {
      ::close(fd);
    }
  }
  if (null > 2) ::close(null);

  return keep(leader, signals, reporter);
}
