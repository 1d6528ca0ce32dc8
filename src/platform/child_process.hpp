#pragma once
// Child processes of the application's sidecar programs: a command
// prepared by name, started with its own pipes, watched by one thread that
// turns its output into an event stream ending in exactly one termination
// report, and a handle that can kill it. Children are not killed when this
// process ends; whoever starts one ends it.
//
// What the rest of the program must keep (Linux): nothing else reaps our
// children (no wait()/waitpid(-1, ...), no SIGCHLD ignored, no
// SA_NOCLDWAIT), since each is reaped by its own event thread through its
// pidfd; no PR_SET_PDEATHSIG, which fires when the spawning thread exits
// and the pools retire idle threads; no setenv(), putenv() or unsetenv(),
// since a child's environment is built from `environ` while other threads
// may be starting children.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "common/expected.hpp"
#include "common/mutex.hpp"
#include "common/secret_bytes.hpp"
#include "common/thread_annotations.hpp"
#include "platform/exit_status.hpp"

namespace vk::platform {

// Longest line delivered, "\n" not counted; a longer line is dropped whole.
inline constexpr std::size_t kMaxChildLine = 64 * 1024;

// One line the child wrote, as its bytes (not checked as text), without "\n".
struct StdoutLine {
  std::string bytes;
};
struct StderrLine {
  std::string bytes;
};
// Something went wrong while watching the child (a failed read, say); the
// stream goes on and still ends with the termination report.
struct ChildErrorReport {
  std::string message;
};
// The child has ended and has been reaped. Always the last event.
struct ChildTerminated {
  ExitStatus status;
};
using ChildEvent = std::variant<StdoutLine, StderrLine, ChildErrorReport, ChildTerminated>;

struct StreamTimedOut {};

// The events of one child, in the order they happened: its lines (standard
// output and standard error each in order), error reports, then one
// termination report, after which the stream ends. Used by one consumer at a
// time; dropping it discards what was not read and never waits for the child.
class ChildEventStream {
 public:
  virtual ~ChildEventStream() = default;

  // Blocks until the next event; nullopt once the stream has ended.
  [[nodiscard]] virtual std::optional<ChildEvent> next() = 0;
  // As next(), but gives up at `deadline`.
  [[nodiscard]] virtual Expected<std::optional<ChildEvent>, StreamTimedOut> next_until(
      std::chrono::steady_clock::time_point deadline) = 0;
};

// A stream whose events the test code supplies; it may end without a
// termination report, which a real child's stream never does. Thread-safe:
// one thread may push while another reads.
class ScriptedChildEventStream final : public ChildEventStream {
 public:
  ScriptedChildEventStream() = default;
  // The whole script at once; the stream ends after it.
  explicit ScriptedChildEventStream(std::vector<ChildEvent> events);

  void push(ChildEvent event) VK_EXCLUDES(mutex_);
  // No more events after those pushed.
  void end() VK_EXCLUDES(mutex_);

  [[nodiscard]] std::optional<ChildEvent> next() override VK_EXCLUDES(mutex_);
  [[nodiscard]] Expected<std::optional<ChildEvent>, StreamTimedOut> next_until(
      std::chrono::steady_clock::time_point deadline) override VK_EXCLUDES(mutex_);

 private:
  Mutex mutex_;
  std::condition_variable changed_;
  std::deque<ChildEvent> events_ VK_GUARDED_BY(mutex_);
  bool ended_ VK_GUARDED_BY(mutex_) = false;
};

namespace detail {
struct ChildState;
}

// Kills a started child. Move-only. Holds the child's pidfd (on Windows its
// process handle), so the process it names can never be another one, even
// after the child has been reaped; dropping the handle does not kill the
// child.
class ChildHandle {
 public:
  explicit ChildHandle(std::shared_ptr<detail::ChildState> state) noexcept;
  ChildHandle(ChildHandle&&) noexcept = default;
  ChildHandle& operator=(ChildHandle&&) noexcept = default;
  ChildHandle(const ChildHandle&) = delete;
  ChildHandle& operator=(const ChildHandle&) = delete;
  ~ChildHandle();

  [[nodiscard]] ProcessId pid() const noexcept;
  // Sends SIGKILL (on Windows: terminates it with kKilledExitCode). ESRCH once
  // the child has been reaped (its termination report is then on its way or
  // delivered). Any thread.
  [[nodiscard]] Expected<void, std::error_code> kill() const;

 private:
  std::shared_ptr<detail::ChildState> state_;
};

struct StartedChild {
  std::unique_ptr<ChildEventStream> events;
  ChildHandle handle;
};

// A program to start with its arguments, variables and working folder. A
// value: copy it, change it, start it as often as needed. Paths and arguments
// are bytes and reach the child unchanged (pass `path.native()`). Variable
// values are held wiped on release, since they may be secrets.
class ChildCommand {
 public:
  // `program` is started as it is named; a relative name is taken against
  // this process's working folder at start, never against the child's.
  explicit ChildCommand(std::filesystem::path program);

  ChildCommand& arg(std::string_view bytes);
  // Sets a variable for the child only, replacing one of the same name that
  // this process has or that was set before.
  ChildCommand& env(std::string_view name, std::string_view value);
  ChildCommand& current_dir(std::filesystem::path folder);

  [[nodiscard]] const std::filesystem::path& program() const noexcept { return program_; }
  [[nodiscard]] const std::vector<std::string>& args() const noexcept { return args_; }
  // The variables set, each once, in the order first set: views that stay
  // valid while the command lives and is not changed.
  [[nodiscard]] std::vector<std::pair<std::string_view, std::string_view>> variables() const;
  [[nodiscard]] const std::optional<std::filesystem::path>& folder() const noexcept {
    return folder_;
  }

  // Starts the child with argv = {program, args...}, this process's
  // environment with the command's variables replacing same-named ones, the
  // given working folder (else this process's), and new pipes for standard
  // input, output and error; nothing else is inherited, and on Linux the
  // signal mask is empty with every signal at its default action. Standard
  // input stays open, unwritten, until the child is reaped. One thread
  // ("vk-child-events") then watches the child. The program is never searched
  // for on Windows (name it with its extension).
  // Errors: EINVAL for a NUL byte in the program, an argument, the folder or
  // a value, a variable name empty or holding "=", or (Windows) text that is
  // not UTF-8; otherwise the system's error for a pipe, the spawn (missing
  // program or folder: ENOENT), the pidfd or the thread. A failure leaves no
  // child, thread or descriptor behind. Any thread.
  [[nodiscard]] Expected<StartedChild, std::error_code> start() const;

 private:
  struct Variable {
    std::string name;
    SecretBytes value;
  };
  // Copyable although the values are wiped secrets.
  struct Variables {
    Variables() = default;
    Variables(const Variables& other);
    Variables& operator=(const Variables& other);
    Variables(Variables&&) noexcept = default;
    Variables& operator=(Variables&&) noexcept = default;
    ~Variables() = default;
    std::vector<Variable> list;
  };

  std::filesystem::path program_;
  std::vector<std::string> args_;
  Variables variables_;
  std::optional<std::filesystem::path> folder_;
};

// Where the application's sidecar programs are: the folder of the running
// executable; tests name a folder of their own.
class SidecarFolder {
 public:
  explicit SidecarFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // The folder holding this executable (/proc/self/exe; on Windows the
  // module's file name); the system's error when it cannot be read.
  [[nodiscard]] static Expected<SidecarFolder, std::error_code> beside_executable();

  // A command for the program of that file name in the folder. EINVAL for a
  // name that is empty, "." or "..", or holds "/" or NUL (on Windows also
  // "\\" or ":"). Whether the file exists is learnt only when the command
  // starts.
  [[nodiscard]] Expected<ChildCommand, std::error_code> command(std::string_view name) const;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return folder_; }

 private:
  std::filesystem::path folder_;
};

}  // namespace vk::platform
