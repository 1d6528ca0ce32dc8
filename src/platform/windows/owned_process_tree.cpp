// Owned process trees on Windows: a job object that kills every process in it
// when its last handle closes, so the tree never outlives the program, even
// one that crashes, and an I/O completion port that the job reports to.
#include "platform/owned_process_tree.hpp"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <utility>

#include "platform/windows/process_start.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

// The leader is created suspended, put in the job, then its threads are
// resumed, so it and everything it starts are in the job from their first
// instruction. The job's reports are drained by the polls themselves: nobody
// waits on the port.

namespace vk::platform {
namespace {

using windows::UniqueHandle;

// Reports drained by one poll at most, so that a poll stays short however
// many processes the tree has started and ended since the last one.
constexpr int kReportsPerPoll = 64;

std::error_code errc(std::errc code) { return std::make_error_code(code); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

OsHandle owned(UniqueHandle handle) { return OsHandle(handle.release()); }

// The job's count of processes that are running now.
Expected<DWORD, std::error_code> active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    return unexpected(windows::last_error());
  }
  return accounting.ActiveProcesses;
}

// Resumes every thread of the process `id` from a snapshot of the system's
// threads (the suspended leader has one; the walk does not rely on knowing
// which).
Expected<void, std::error_code> resume_threads_of(DWORD id) {
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot) return unexpected(windows::last_error());
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID != id) continue;
    UniqueHandle thread(OpenThread(THREAD_SUSPEND_RESUME, FALSE, entry.th32ThreadID));
    if (!thread) return unexpected(windows::last_error());
    if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const auto error = windows::last_error();
      thread.reset();
      return unexpected(error);
    }
  }
  return {};
}

// The errors with which TerminateJobObject says there is no job to end.
bool nothing_to_terminate(DWORD error) {
  return windows::names_nothing(error) || error == ERROR_INVALID_PARAMETER ||
         error == ERROR_NEGATIVE_SEEK || error == WSAEINVAL;
}

}  // namespace

Expected<std::filesystem::path, std::error_code> job_keeper_beside_executable() {
  return std::filesystem::path();
}

OwnedProcessTree& OwnedProcessTree::operator=(OwnedProcessTree&& other) noexcept {
  if (this != &other) {
    release();
    leader_ = std::move(other.leader_);
    leader_thread_ = std::move(other.leader_thread_);
    job_ = std::move(other.job_);
    completion_port_ = std::move(other.completion_port_);
    leader_pid_ = std::exchange(other.leader_pid_, 0);
    emptied_ = std::exchange(other.emptied_, false);
    leader_exit_code_ = std::exchange(other.leader_exit_code_, std::nullopt);
    ended_ = std::exchange(other.ended_, false);
  }
  return *this;
}

void OwnedProcessTree::release() noexcept {
  leader_.reset();
  leader_thread_.reset();
  // Closing the job's last handle kills what runs in it.
  job_.reset();
  completion_port_.reset();
}

Expected<SpawnedProcessTree, std::error_code> spawn_owned_process_tree(
    const std::filesystem::path& /*keeper*/, const TreeCommand& command) {
  const auto& program = command.program.native();
  if (program.empty() || program.find(L'\0') != std::wstring::npos) {
    return unexpected(errc(std::errc::invalid_argument));
  }
  windows::ProcessStart start;
  start.program = program;
  // With the facility's own CREATE_NO_WINDOW.
  start.suspended = true;
  start.overlapped_output = false;
  // Writes to the leader can then be given up at a deadline (write_pipe_until).
  start.overlapped_input = true;
  windows::append_quoted_argument(start.command_line, program);
  for (const auto& argument : command.arguments) {
    auto wide = has_nul(argument) ? std::nullopt : windows::widen(argument);
    if (!wide) return unexpected(errc(std::errc::invalid_argument));
    windows::append_quoted_argument(start.command_line, *wide);
  }

  // Not inheritable: a process of the tree holding the job would keep it
  // from closing with ours.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return unexpected(windows::last_error());
  UniqueHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
  if (!port) return unexpected(windows::last_error());
  JOBOBJECT_ASSOCIATE_COMPLETION_PORT association{};
  association.CompletionKey = job.get();
  association.CompletionPort = port.get();
  if (!SetInformationJobObject(job.get(), JobObjectAssociateCompletionPortInformation, &association,
                               sizeof association)) {
    return unexpected(windows::last_error());
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return unexpected(windows::last_error());
  }

  auto started = windows::start_process(start);
  if (!started) return unexpected(started.error());
  // Suspended, it has run nothing yet: whatever it starts is in the job.
  Expected<void, std::error_code> placed;
  if (!AssignProcessToJobObject(job.get(), started->process.get())) {
    placed = unexpected(windows::last_error());
  } else {
    placed = resume_threads_of(GetProcessId(started->process.get()));
  }
  if (!placed) {
    TerminateJobObject(job.get(), kTreeKilledExitCode);
    TerminateProcess(started->process.get(), kTreeKilledExitCode);
    WaitForSingleObject(started->process.get(), INFINITE);
    return unexpected(placed.error());
  }
  return SpawnedProcessTree{
      OwnedProcessTree(owned(std::move(started->process)), owned(std::move(started->thread)),
                       owned(std::move(job)), owned(std::move(port)), started->id),
      owned(std::move(started->stdin_write)), owned(std::move(started->stdout_read)),
      owned(std::move(started->stderr_read))};
}

Expected<OwnedProcessTreeStatus, std::error_code> try_wait_owned_process_tree(
    OwnedProcessTree& tree) {
  if (tree.ended_) return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
  if (tree.released()) return unexpected(errc(std::errc::bad_file_descriptor));
  for (int i = 0; i < kReportsPerPoll && !tree.emptied_; ++i) {
    DWORD message = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    if (!GetQueuedCompletionStatus(tree.completion_port_.get(), &message, &key, &overlapped, 0)) {
      // A failed report was taken off the port; none queued is the normal end.
      if (overlapped != nullptr) return unexpected(windows::last_error());
      break;
    }
    if (message == JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) tree.emptied_ = true;
  }
  if (!tree.leader_exit_code_) {
    const DWORD waited = WaitForSingleObject(tree.leader_.get(), 0);
    if (waited == WAIT_TIMEOUT) return OwnedProcessTreeStatus::running();
    if (waited != WAIT_OBJECT_0) return unexpected(windows::last_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(tree.leader_.get(), &code)) return unexpected(windows::last_error());
    tree.leader_exit_code_ = code;
  }
  if (!tree.emptied_) {
    // The count as well: a report the port could not queue is not lost.
    const auto active = active_processes(tree.job_.get());
    if (!active) return unexpected(active.error());
    if (*active != 0) return OwnedProcessTreeStatus::running();
  }
  tree.ended_ = true;
  return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
}

Expected<bool, std::error_code> kill_owned_process_tree(OwnedProcessTree& tree) {
  if (tree.ended_) return false;
  if (tree.released()) return unexpected(errc(std::errc::bad_file_descriptor));
  if (!TerminateJobObject(tree.job_.get(), kTreeKilledExitCode)) {
    const DWORD error = GetLastError();
    if (nothing_to_terminate(error)) return false;
    return unexpected(windows::system_error(error));
  }
  return true;
}

}  // namespace vk::platform
