#pragma once
// An owned process tree: a child program (the leader) together with every
// process it starts, polled, killed and released as one unit. A tree never
// outlives the program that owns it, even when that program crashes: every
// descendant, one that called setsid or forked twice included, stays in the
// tree and is killed with it. On Linux each tree has a small keeper program,
// vk-job-keeper, that runs the leader; on Windows it is a job object.
//
// Errors are system error codes (std::system_category), plus
// std::errc::protocol_error for a keeper that broke its protocol and
// std::errc::timed_out for a keeper that did not answer a spawn in time.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/expected.hpp"
#include "platform/exit_status.hpp"
#include "platform/os_handle.hpp"

namespace vk::platform {

// The keeper program's file name; it is installed beside the executable.
inline constexpr std::string_view kJobKeeperFileName = "vk-job-keeper";

// The keeper beside the running executable. Errors: the system's, reading
// /proc/self/exe. On Windows, where no keeper is needed, an empty path.
[[nodiscard]] Expected<std::filesystem::path, std::error_code> job_keeper_beside_executable();

// What to run as a tree's leader: a program path, executed as given (no
// search, no shell), and its arguments. The environment and the working
// folder are the program's own, inherited unchanged.
struct TreeCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
};

// What a poll sees: running, or ended with the leader's exit code (its exit
// status, or 128 + the signal that killed it; on Windows kTreeKilledExitCode
// for a leader the tree's kill ended).
struct OwnedProcessTreeStatus {
  bool ended = false;
  std::uint32_t leader_exit_code = 0;  // meaningful only when ended

  static OwnedProcessTreeStatus running() { return {}; }
  static OwnedProcessTreeStatus ended_with(std::uint32_t code) { return {true, code}; }
  friend bool operator==(const OwnedProcessTreeStatus&, const OwnedProcessTreeStatus&) = default;
};

#ifdef _WIN32
// The exit code of every process of a killed tree on Windows: the job is
// terminated with it.
inline constexpr std::uint32_t kTreeKilledExitCode = 1;
#endif

struct SpawnedProcessTree;

// One tree. Move-only; its one owner uses it from one thread at a time (it has
// no lock of its own). Destroying or releasing it closes the control socket
// (on Windows the job), which makes the keeper (the system) kill every process
// still in the tree; neither waits.
class OwnedProcessTree {
 public:
  OwnedProcessTree(OwnedProcessTree&&) noexcept = default;
  OwnedProcessTree& operator=(OwnedProcessTree&& other) noexcept;
  OwnedProcessTree(const OwnedProcessTree&) = delete;
  OwnedProcessTree& operator=(const OwnedProcessTree&) = delete;
  ~OwnedProcessTree() { release(); }

  // Closes the control socket (the keeper then kills whatever still runs) and
  // hands the keeper to a background reaper; on Windows closes the job, which
  // kills whatever still runs in it. Never blocks; idempotent. Polls and
  // kills of a released tree answer std::errc::bad_file_descriptor, unless it
  // had already ended (then: ended, and nothing to kill).
  void release() noexcept;

#ifdef _WIN32
  [[nodiscard]] bool released() const noexcept { return !job_.valid(); }
#else
  [[nodiscard]] bool released() const noexcept { return !control_.valid(); }
  [[nodiscard]] ProcessId keeper_pid() const noexcept { return keeper_pid_; }
#endif
  [[nodiscard]] ProcessId leader_pid() const noexcept { return leader_pid_; }
  // The leader's exit code once a poll has seen the leader exit; it is never
  // changed afterwards.
  [[nodiscard]] std::optional<std::uint32_t> leader_exit_code() const noexcept {
    return leader_exit_code_;
  }

 private:
  friend Expected<SpawnedProcessTree, std::error_code> spawn_owned_process_tree(
      const std::filesystem::path&, const TreeCommand&);
  friend Expected<OwnedProcessTreeStatus, std::error_code> try_wait_owned_process_tree(
      OwnedProcessTree&);
  friend Expected<bool, std::error_code> kill_owned_process_tree(OwnedProcessTree&);

#ifdef _WIN32
  OwnedProcessTree(OsHandle leader, OsHandle leader_thread, OsHandle job, OsHandle completion_port,
                   ProcessId leader_pid)
      : leader_(std::move(leader)),
        leader_thread_(std::move(leader_thread)),
        job_(std::move(job)),
        completion_port_(std::move(completion_port)),
        leader_pid_(leader_pid) {}

  // Declared in the order they are released: the leader's process and
  // thread, then the job and its completion port.
  OsHandle leader_;
  OsHandle leader_thread_;
  OsHandle job_;
  OsHandle completion_port_;
  ProcessId leader_pid_ = 0;
  // The job has reported that no process is left in it: it cannot start
  // another, so the count stays zero.
  bool emptied_ = false;
#else
  OwnedProcessTree(pid_t keeper_pid, UniqueFd keeper_pidfd, UniqueFd control, pid_t leader_pid)
      : keeper_pid_(keeper_pid),
        keeper_pidfd_(std::move(keeper_pidfd)),
        control_(std::move(control)),
        leader_pid_(leader_pid) {}

  pid_t keeper_pid_ = -1;
  UniqueFd keeper_pidfd_;
  UniqueFd control_;
  pid_t leader_pid_ = -1;
#endif
  std::optional<std::uint32_t> leader_exit_code_;
  bool ended_ = false;
};

// A freshly spawned tree and the program's ends of the leader's standard
// streams, each close-on-exec (not inheritable) and owned by the caller. On
// Windows `stdin_write` is open for overlapped writes: write to it with
// `write_pipe_until` (platform/pipe_io.hpp).
struct SpawnedProcessTree {
  OwnedProcessTree tree;
  OsHandle stdin_write;
  OsHandle stdout_read;
  OsHandle stderr_read;
};

// Starts `keeper` (the vk-job-keeper program) with `command` as its leader
// and waits, at most 5 seconds, until the leader program is running. The
// keeper gets the three pipes on fds 0-2, the control socket on fd 3 and no
// other descriptor of the program; SIGPIPE at its default and no signal
// blocked. Errors: the keeper cannot be started (its exec error); the leader
// cannot be started (the leader's exec error, ENOENT for a missing program);
// EINVAL for an empty program or a NUL byte in a path or an argument; a keeper
// that ends or breaks its protocol before answering; std::errc::timed_out.
// A failed spawn leaves no process, zombie or descriptor behind. Thread-safe.
//
// On Windows `keeper` is not used: the leader is started suspended and
// without a window, with the program's environment and working folder and
// only its three pipe ends inherited, in a new job object that kills what it
// holds when it is closed and reports to a completion port of its own; its
// threads are resumed once it is in the job. Its arguments are UTF-8 (EINVAL
// when not). Errors: the system's, of any of these steps; a failed spawn
// leaves no job, port, handle or process behind.
[[nodiscard]] Expected<SpawnedProcessTree, std::error_code> spawn_owned_process_tree(
    const std::filesystem::path& keeper, const TreeCommand& command);

// Polls without blocking: running until the keeper has reported the leader's
// exit and then that no process is left (on Windows: until the leader has
// exited and the job has reported, or its count of active processes says,
// that no process is left; a poll while the leader runs does not ask the
// job); ended(code) from then on. A running
// tree whose leader has exited has the code latched (`leader_exit_code`).
// Errors: the keeper ended before reporting the tree empty
// (std::errc::connection_reset); a broken keeper message
// (std::errc::protocol_error); the socket's own errors. The tree stays usable
// after an error.
[[nodiscard]] Expected<OwnedProcessTreeStatus, std::error_code> try_wait_owned_process_tree(
    OwnedProcessTree& tree);

// Asks the keeper to kill every process of the tree; does not wait for them
// to end. True when asked; false when there is nothing to kill (the tree has
// ended). Errors: the keeper is gone without having reported the tree empty
// (the poll's error, or std::errc::connection_reset); the socket's own errors.
// On Windows it terminates the job with kTreeKilledExitCode: false when a
// poll has already seen the tree end, or when the system reports a missing
// or invalid job (its file-not-found, path-not-found, invalid-drive,
// bad-net-path, bad-net-name, invalid-parameter, negative-seek and Winsock
// invalid-argument codes); any other failure is the error.
[[nodiscard]] Expected<bool, std::error_code> kill_owned_process_tree(OwnedProcessTree& tree);

}  // namespace vk::platform
