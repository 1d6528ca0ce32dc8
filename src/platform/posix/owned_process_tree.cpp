#include "platform/owned_process_tree.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "platform/job_keeper/keeper_protocol.hpp"
#include "platform/posix/pidfd.hpp"
#include "platform/posix/pipe.hpp"

extern char** environ;

// The keeper is a child subreaper, so a descendant whose parent exits, even
// one that called setsid or forked twice, is re-parented to the keeper and
// stays in the tree. The keeper talks to the program over a control socket;
// when that socket closes, because the tree was released or because the
// program exited or crashed, the keeper kills the whole tree.

namespace vk::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a spawn waits for the keeper to report the leader started or failed.
constexpr auto kStartTimeout = std::chrono::seconds(5);
// How long an undone spawn lets the keeper end by itself before killing it.
constexpr auto kKeeperExitGrace = std::chrono::seconds(1);

std::error_code last_error() { return {errno, std::system_category()}; }
std::error_code errc(std::errc code) { return std::make_error_code(code); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The keeper's dup2s overwrite fds 0-3 in the child, so a source descriptor
// among them could be overwritten before it is copied. Moves it higher.
std::error_code lift_above_keeper_fds(UniqueFd& fd) {
  if (fd.get() > keeper::kControlFd) return {};
  const int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, keeper::kControlFd + 1);
  if (moved < 0) return last_error();
  fd.reset(moved);
  return {};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

// Ends a keeper whose spawn is being undone: closing the control socket makes
// a live keeper kill its tree and exit; one that does not exit in time is
// killed. Then it is reaped.
void discard_keeper(UniqueFd& control, const UniqueFd& pidfd) {
  control.reset();
  auto exited = wait_for_exit(pidfd.get(), kKeeperExitGrace);
  if (!exited || !*exited) (void)signal_pidfd(pidfd.get(), SIGKILL);
  (void)reap_pidfd(pidfd.get());
}

// Receives one keeper message without blocking. Absent when none is queued;
// an error at end of file or for a message that is not in the protocol.
Expected<std::optional<keeper::Message>, std::error_code> receive(int control) {
  char text[keeper::kMaxMessageBytes];
  bool reset_passed = false;
  for (;;) {
    // MSG_TRUNC makes recv give a message's real length, so an oversized one
    // is refused instead of read cut short.
    const ssize_t got = ::recv(control, text, sizeof text, MSG_DONTWAIT | MSG_TRUNC);
    if (got > 0) {
      if (static_cast<std::size_t>(got) > sizeof text)
        return unexpected(errc(std::errc::protocol_error));
      auto message = keeper::parse_message(std::string_view(text, static_cast<std::size_t>(got)));
      if (!message) return unexpected(errc(std::errc::protocol_error));
      return message;
    }
    if (got == 0) return unexpected(errc(std::errc::connection_reset));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<keeper::Message>();
    // A keeper that exits with a "kill" of ours unread (it raced the tree's
    // own end) leaves a reset pending here. The kernel reports it once, ahead
    // of the messages the keeper sent before it exited; those are still
    // queued and say how the tree ended. End of file follows them.
    if (errno == ECONNRESET && !reset_passed) {
      reset_passed = true;
      continue;
    }
    return unexpected(last_error());
  }
}

// Waits for the keeper's first message: the leader's pid, or the error that
// kept the leader from starting.
Expected<pid_t, std::error_code> await_leader(int control) {
  const auto deadline = Clock::now() + kStartTimeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return unexpected(errc(std::errc::timed_out));
    pollfd entry{control, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return unexpected(last_error());
    if (ready <= 0) continue;
    auto message = receive(control);
    if (!message) return unexpected(message.error());
    if (!*message) continue;
    switch ((*message)->kind) {
      case keeper::MessageKind::Started:
        if ((*message)->value == 0) return unexpected(errc(std::errc::protocol_error));
        return static_cast<pid_t>((*message)->value);
      case keeper::MessageKind::Failed:
        return unexpected(
            std::error_code(static_cast<int>((*message)->value), std::system_category()));
      default:
        return unexpected(errc(std::errc::protocol_error));
    }
  }
}

}  // namespace

Expected<std::filesystem::path, std::error_code> job_keeper_beside_executable() {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return unexpected(error);
  return executable.parent_path() / kJobKeeperFileName;
}

OwnedProcessTree& OwnedProcessTree::operator=(OwnedProcessTree&& other) noexcept {
  if (this != &other) {
    release();
    keeper_pid_ = std::exchange(other.keeper_pid_, -1);
    keeper_pidfd_ = std::move(other.keeper_pidfd_);
    control_ = std::move(other.control_);
    leader_pid_ = std::exchange(other.leader_pid_, -1);
    leader_exit_code_ = other.leader_exit_code_;
    ended_ = other.ended_;
  }
  return *this;
}

void OwnedProcessTree::release() noexcept {
  control_.reset();
  reap_in_background(std::move(keeper_pidfd_));
}

Expected<SpawnedProcessTree, std::error_code> spawn_owned_process_tree(
    const std::filesystem::path& keeper, const TreeCommand& command) {
  if (command.program.empty() || keeper.empty() || has_nul(keeper.native()) ||
      has_nul(command.program.native()) ||
      std::any_of(command.arguments.begin(), command.arguments.end(),
                  [](const std::string& argument) { return has_nul(argument); })) {
    return unexpected(errc(std::errc::invalid_argument));
  }

  auto input = make_pipe();
  if (!input) return unexpected(input.error());
  auto output = make_pipe();
  if (!output) return unexpected(output.error());
  auto errors = make_pipe();
  if (!errors) return unexpected(errors.error());
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
    return unexpected(last_error());
  }
  UniqueFd control(sockets[0]);
  UniqueFd keeper_control(sockets[1]);
  for (UniqueFd* fd : {&input->read_end, &output->write_end, &errors->write_end, &keeper_control}) {
    if (auto error = lift_above_keeper_fds(*fd)) return unexpected(error);
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  sigset_t no_signals;
  ::sigemptyset(&no_signals);
  sigset_t sigpipe;
  ::sigemptyset(&sigpipe);
  ::sigaddset(&sigpipe, SIGPIPE);
  // The program ignores SIGPIPE; its children must not inherit that. Nor the
  // signal mask of whichever thread spawns.
  if (int error = ::posix_spawn_file_actions_adddup2(actions.get(), input->read_end.get(), 0);
      error != 0 ||
      (error = ::posix_spawn_file_actions_adddup2(actions.get(), output->write_end.get(), 1)) !=
          0 ||
      (error = ::posix_spawn_file_actions_adddup2(actions.get(), errors->write_end.get(), 2)) !=
          0 ||
      (error = ::posix_spawn_file_actions_adddup2(actions.get(), keeper_control.get(),
                                                  keeper::kControlFd)) != 0 ||
      (error = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), keeper::kControlFd + 1)) !=
          0 ||
      (error = ::posix_spawnattr_setsigmask(attributes.get(), &no_signals)) != 0 ||
      (error = ::posix_spawnattr_setsigdefault(attributes.get(), &sigpipe)) != 0 ||
      (error = ::posix_spawnattr_setflags(attributes.get(),
                                          POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0) {
    return unexpected(std::error_code(error, std::system_category()));
  }

  const std::string keeper_text = keeper.native();
  const std::string program_text = command.program.native();
  std::vector<char*> argv;
  argv.reserve(command.arguments.size() + 3);
  argv.push_back(const_cast<char*>(keeper_text.c_str()));
  argv.push_back(const_cast<char*>(program_text.c_str()));
  for (const std::string& argument : command.arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);

  pid_t keeper_pid = -1;
  if (const int error = ::posix_spawn(&keeper_pid, keeper_text.c_str(), actions.get(),
                                      attributes.get(), argv.data(), environ);
      error != 0) {
    return unexpected(std::error_code(error, std::system_category()));
  }
  input->read_end.reset();
  output->write_end.reset();
  errors->write_end.reset();
  keeper_control.reset();

  auto pidfd = open_pidfd(keeper_pid);
  if (!pidfd) {
    ::kill(keeper_pid, SIGKILL);
    while (::waitpid(keeper_pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return unexpected(pidfd.error());
  }
  auto leader = await_leader(control.get());
  if (!leader) {
    discard_keeper(control, *pidfd);
    return unexpected(leader.error());
  }
  return SpawnedProcessTree{
      OwnedProcessTree(keeper_pid, std::move(*pidfd), std::move(control), *leader),
      std::move(input->write_end), std::move(output->read_end), std::move(errors->read_end)};
}

Expected<OwnedProcessTreeStatus, std::error_code> try_wait_owned_process_tree(
    OwnedProcessTree& tree) {
  if (tree.ended_) return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
  if (tree.released()) return unexpected(errc(std::errc::bad_file_descriptor));
  for (;;) {
    auto message = receive(tree.control_.get());
    if (!message) return unexpected(message.error());
    if (!*message) return OwnedProcessTreeStatus::running();
    switch ((*message)->kind) {
      case keeper::MessageKind::LeaderExited:
        if (tree.leader_exit_code_) return unexpected(errc(std::errc::protocol_error));
        tree.leader_exit_code_ = (*message)->value;
        break;
      case keeper::MessageKind::Empty:
        // The leader is the keeper's child, so it is reported before "empty".
        if (!tree.leader_exit_code_) return unexpected(errc(std::errc::protocol_error));
        tree.ended_ = true;
        return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
      default:
        return unexpected(errc(std::errc::protocol_error));
    }
  }
}

Expected<bool, std::error_code> kill_owned_process_tree(OwnedProcessTree& tree) {
  if (tree.ended_) return false;
  if (tree.released()) return unexpected(errc(std::errc::bad_file_descriptor));
  for (;;) {
    const ssize_t sent = ::send(tree.control_.get(), keeper::kKill.data(), keeper::kKill.size(),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return true;
    if (errno == EINTR) continue;
    // A full queue holds an earlier "kill" the keeper has yet to read: the
    // only message the program sends.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    if (errno != EPIPE && errno != ECONNRESET && errno != ENOTCONN) return unexpected(last_error());
    // The keeper is gone. It has ended the tree if it said so before it left.
    auto status = try_wait_owned_process_tree(tree);
    if (!status) return unexpected(status.error());
    if (status->ended) return false;
    return unexpected(errc(std::errc::connection_reset));
  }
}

}  // namespace vk::platform
