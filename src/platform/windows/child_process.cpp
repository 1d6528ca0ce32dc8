// Child processes on Windows: CreateProcessW with an explicit environment
// block, watched by one thread waiting on the process and its two output
// pipes at once.
#include "platform/child_process.hpp"

#include <windows.h>

#include <cerrno>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_events.hpp"
#include "platform/windows/process_start.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

namespace vk::platform {
namespace {

using detail::ChildOutputLines;
using detail::ChildState;
using detail::kChildFinalDrainLimit;
using detail::kChildReadChunk;
using windows::UniqueHandle;

std::error_code invalid() { return std::make_error_code(std::errc::invalid_argument); }

void wipe(std::wstring& text) { SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t)); }

// A wide copy of secret text, wiped when it goes; the source is wiped at once.
struct WipedWide {
  std::wstring text;
  explicit WipedWide(std::wstring& source) : text(source) { wipe(source); }
  WipedWide(WipedWide&&) = delete;
  WipedWide& operator=(WipedWide&&) = delete;
  WipedWide(const WipedWide&) = delete;
  WipedWide& operator=(const WipedWide&) = delete;
  ~WipedWide() { wipe(text); }
};

// The one thread per child: reads both pipes line by line and waits for the
// process; when the child has exited it takes what the pipes hold at that
// moment, learns the exit code and queues the termination report. It never
// waits for end of file, so a grandchild that inherited the pipes cannot delay
// the report.
class EventThread final : detail::ChildWatcher {
 public:
  EventThread(std::shared_ptr<ChildState> state, UniqueHandle stdin_write, UniqueHandle stdout_read,
              UniqueHandle stderr_read)
      : ChildWatcher(std::move(state), OsHandle(stdin_write.release())),
        out_(std::move(stdout_read), ChildOutputLines(state_->events, false)),
        err_(std::move(stderr_read), ChildOutputLines(state_->events, true)) {}
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;

  // The events of the overlapped reads; false when one cannot be had.
  bool prepare() {
    for (Pipe* pipe : {&out_, &err_}) {
      pipe->event.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      if (!pipe->event) return false;
      pipe->chunk.resize(kChildReadChunk);
    }
    return true;
  }

  void run() {
    start_read(out_);
    start_read(err_);
    watch_until_exit();
    drain(out_);
    drain(err_);
    ExitStatus status;
    DWORD code = 0;
    if (GetExitCodeProcess(state_->process.get(), &code)) {
      status.code = static_cast<int>(code);
    } else {
      // The report must come all the same, or whoever waits for it would wait
      // for ever.
      queue(ChildErrorReport{"could not learn the child's exit code: " +
                             windows::last_error().message()});
    }
    report_exit(out_.lines, err_.lines, status);
  }

 private:
  struct Pipe {
    Pipe(UniqueHandle read_end, ChildOutputLines pipe_lines)
        : handle(std::move(read_end)), lines(std::move(pipe_lines)) {}

    UniqueHandle handle;
    UniqueHandle event;
    OVERLAPPED overlapped{};
    std::vector<char> chunk;
    ChildOutputLines lines;
    bool pending = false;  // a read is under way
  };

  // Starts the next read. Its bytes are taken when it completes, which may
  // be at once: the event is then set all the same.
  void start_read(Pipe& pipe) {
    if (!pipe.handle || pipe.pending) return;
    pipe.overlapped = OVERLAPPED{};
    pipe.overlapped.hEvent = pipe.event.get();
    if (ReadFile(pipe.handle.get(), pipe.chunk.data(), static_cast<DWORD>(pipe.chunk.size()),
                 nullptr, &pipe.overlapped) ||
        GetLastError() == ERROR_IO_PENDING) {
      pipe.pending = true;
    } else {
      close(pipe, GetLastError());
    }
  }

  // Takes the bytes of the read under way once it has completed (with `wait`,
  // after waiting for it). False when it is still under way.
  bool complete_read(Pipe& pipe, bool wait) {
    DWORD got = 0;
    if (GetOverlappedResult(pipe.handle.get(), &pipe.overlapped, &got, wait ? TRUE : FALSE)) {
      pipe.pending = false;
      take(pipe, got);
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return false;
    pipe.pending = false;
    // A cancelled read has given what it had, which is nothing.
    if (error != ERROR_OPERATION_ABORTED) close(pipe, error);
    return true;
  }

  void watch_until_exit() {
    for (;;) {
      HANDLE waits[3];
      Pipe* pipes[3] = {};
      DWORD count = 0;
      for (Pipe* pipe : {&out_, &err_}) {
        if (pipe->handle && pipe->pending) {
          pipes[count] = pipe;
          waits[count++] = pipe->event.get();
        }
      }
      // Last: output already there is taken before the exit is seen.
      const DWORD process_index = count;
      waits[count++] = state_->process.get();
      const DWORD woke = WaitForMultipleObjects(count, waits, FALSE, INFINITE);
      if (woke >= WAIT_OBJECT_0 + count) {
        // Without the wait the pipes cannot be read; closing them keeps the
        // child from blocking on a full pipe while we wait for it below.
        queue(ChildErrorReport{"could not watch the child: " + windows::last_error().message()});
        cancel(out_);
        cancel(err_);
        WaitForSingleObject(state_->process.get(), INFINITE);
        return;
      }
      const DWORD index = woke - WAIT_OBJECT_0;
      if (index == process_index) return;
      complete_read(*pipes[index], false);
      start_read(*pipes[index]);
    }
  }

  // What the child left in the pipe is there by now; a read that has to wait
  // is waiting for someone else's output, so it is cancelled.
  void drain(Pipe& pipe) {
    const std::size_t before = taken_;
    while (pipe.handle && taken_ - before < kChildFinalDrainLimit) {
      start_read(pipe);
      if (!pipe.pending || !complete_read(pipe, false)) break;
    }
    cancel(pipe);
  }

  void cancel(Pipe& pipe) {
    if (pipe.handle && pipe.pending) {
      CancelIoEx(pipe.handle.get(), &pipe.overlapped);
      complete_read(pipe, true);  // the buffer is ours again only then
    }
    pipe.handle.reset();
  }

  void take(Pipe& pipe, DWORD got) {
    if (got == 0) return;
    taken_ += got;
    pipe.lines.feed(std::string_view(pipe.chunk.data(), got));
  }

  void close(Pipe& pipe, DWORD error) {
    if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
      pipe.lines.report_read_failure(windows::system_error(error).message());
    }
    pipe.lines.finish();
    pipe.handle.reset();
  }

  Pipe out_;
  Pipe err_;
  std::size_t taken_ = 0;
};

// Ends a child that we could not go on to watch, so that nothing is left
// behind by a failed start.
void abandon(HANDLE process) {
  TerminateProcess(process, static_cast<UINT>(kKilledExitCode));
  WaitForSingleObject(process, INFINITE);
}

bool exited(HANDLE process) { return WaitForSingleObject(process, 0) == WAIT_OBJECT_0; }

}  // namespace

Expected<void, std::error_code> ChildHandle::kill() const {
  const HANDLE process = state_->process.get();
  const auto gone = std::error_code(ESRCH, std::generic_category());
  if (exited(process)) return unexpected(gone);
  if (!TerminateProcess(process, static_cast<UINT>(kKilledExitCode))) {
    const auto error = windows::last_error();
    // It ended between the two calls.
    if (exited(process)) return unexpected(gone);
    return unexpected(error);
  }
  return {};
}

// The program, arguments, folder and variables are UTF-8 and reach the child
// as UTF-16: the arguments quoted into one command line that the C run-time
// splits back into the same argv, the variables as an explicit environment
// block (names compared without case, as Windows does, so of two set names
// that differ only in case the later wins; the block sorted by name). Only
// the child's three pipe ends are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST),
// so that no other handle of this process leaks into a sidecar.
Expected<StartedChild, std::error_code> ChildCommand::start() const {
  const auto absolute_program = detail::program_to_start(*this);
  if (!absolute_program) return unexpected(absolute_program.error());

  windows::ProcessStart start;
  start.program = absolute_program->wstring();
  windows::append_quoted_argument(start.command_line, start.program);
  for (const auto& argument : args()) {
    auto wide = windows::widen(argument);
    if (!wide) return unexpected(invalid());
    windows::append_quoted_argument(start.command_line, *wide);
  }

  std::deque<WipedWide> wide_variables;
  const auto variables = this->variables();
  std::vector<windows::WideEnvironment::Override> overrides;
  for (const auto& [name, value] : variables) {
    auto wide_name = windows::widen(name);
    auto wide_value = windows::widen(value);
    if (!wide_name || !wide_value) return unexpected(invalid());
    wide_variables.emplace_back(*wide_name);
    wide_variables.emplace_back(*wide_value);
  }
  for (std::size_t i = 0; i < wide_variables.size(); i += 2) {
    overrides.push_back({wide_variables[i].text, wide_variables[i + 1].text});
  }
  auto environment = windows::WideEnvironment::inherit_with(overrides);
  start.environment = environment.data();

  std::wstring folder;
  if (this->folder()) {
    folder = this->folder()->wstring();
    start.folder = &folder;
  }

  auto started = windows::start_process(start);
  if (!started) return unexpected(started.error());
  started->thread.reset();

  auto state = std::make_shared<ChildState>(started->id, OsHandle(started->process.release()));
  auto watcher = std::make_unique<EventThread>(state, std::move(started->stdin_write),
                                               std::move(started->stdout_read),
                                               std::move(started->stderr_read));
  if (!watcher->prepare()) {
    const auto error = windows::last_error();
    abandon(state->process.get());
    return unexpected(error);
  }
  HANDLE process = state->process.get();
  return detail::watch_child(std::move(state), std::move(watcher), [process] { abandon(process); });
}

Expected<SidecarFolder, std::error_code> SidecarFolder::beside_executable() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return unexpected(windows::last_error());
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);
  }
  return SidecarFolder(std::filesystem::path(name).parent_path());
}

}  // namespace vk::platform
