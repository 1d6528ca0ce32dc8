// Owned process trees on Windows: a job object that kills every process in it
// when its last handle closes, so the tree never outlives the program, even
// one that crashes.
#include "platform/owned_process_tree.hpp"

#include <windows.h>

#include <utility>

#include "platform/windows/process_start.hpp"
#include "platform/windows/system_error.hpp"
#include "platform/windows/unique_handle.hpp"
#include "platform/windows/wide_text.hpp"

// The leader is created suspended, put in a job that kills every process in
// it when its last handle is closed, then resumed, so it and everything it
// starts are in the job from their first instruction.

namespace vk::platform {
namespace {

using windows::UniqueHandle;

std::error_code errc(std::errc code) { return std::make_error_code(code); }

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The job's count of processes that are running now.
Expected<DWORD, std::error_code> active_processes(HANDLE job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION accounting{};
  if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &accounting,
                                 sizeof accounting, nullptr)) {
    return unexpected(windows::last_error());
  }
  return accounting.ActiveProcesses;
}

OsHandle owned(UniqueHandle handle) { return OsHandle(handle.release()); }

}  // namespace

Expected<std::filesystem::path, std::error_code> job_keeper_beside_executable() {
  return std::filesystem::path();
}

OwnedProcessTree& OwnedProcessTree::operator=(OwnedProcessTree&& other) noexcept {
  if (this != &other) {
    release();
    job_ = std::move(other.job_);
    leader_ = std::move(other.leader_);
    leader_pid_ = std::exchange(other.leader_pid_, 0);
    leader_exit_code_ = std::exchange(other.leader_exit_code_, std::nullopt);
    ended_ = std::exchange(other.ended_, false);
  }
  return *this;
}

void OwnedProcessTree::release() noexcept {
  // Closing the job's last handle kills what runs in it.
  job_.reset();
  leader_.reset();
}

Expected<SpawnedProcessTree, std::error_code> spawn_owned_process_tree(
    const std::filesystem::path& /*keeper*/, const TreeCommand& command) {
  const auto& program = command.program.native();
  if (program.empty() || program.find(L'\0') != std::wstring::npos) {
    return unexpected(errc(std::errc::invalid_argument));
  }
  windows::ProcessStart start;
  start.program = program;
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
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return unexpected(windows::last_error());
  }

  auto started = windows::start_process(start);
  if (!started) return unexpected(started.error());
  // Suspended, it has run nothing yet: whatever it starts is in the job.
  if (!AssignProcessToJobObject(job.get(), started->process.get()) ||
      ResumeThread(started->thread.get()) == static_cast<DWORD>(-1)) {
    const auto error = windows::last_error();
    TerminateProcess(started->process.get(), static_cast<UINT>(kKilledExitCode));
    WaitForSingleObject(started->process.get(), INFINITE);
    return unexpected(error);
  }
  started->thread.reset();
  return SpawnedProcessTree{
      OwnedProcessTree(owned(std::move(job)), owned(std::move(started->process)), started->id),
      owned(std::move(started->stdin_write)), owned(std::move(started->stdout_read)),
      owned(std::move(started->stderr_read))};
}

Expected<OwnedProcessTreeStatus, std::error_code> try_wait_owned_process_tree(
    OwnedProcessTree& tree) {
  if (tree.ended_) return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
  if (tree.released()) return unexpected(errc(std::errc::bad_file_descriptor));
  // The count first: once it is zero the leader has exited too, so the check
  // of the leader below cannot miss it.
  const auto active = active_processes(tree.job_.get());
  if (!active) return unexpected(active.error());
  if (!tree.leader_exit_code_ && WaitForSingleObject(tree.leader_.get(), 0) == WAIT_OBJECT_0) {
    DWORD code = 0;
    if (!GetExitCodeProcess(tree.leader_.get(), &code)) return unexpected(windows::last_error());
    tree.leader_exit_code_ = code;
  }
  if (*active == 0 && tree.leader_exit_code_) {
    tree.ended_ = true;
    return OwnedProcessTreeStatus::ended_with(*tree.leader_exit_code_);
  }
  return OwnedProcessTreeStatus::running();
}

Expected<bool, std::error_code> kill_owned_process_tree(OwnedProcessTree& tree) {
  auto status = try_wait_owned_process_tree(tree);
  if (!status) return unexpected(status.error());
  if (status->ended) return false;
  if (!TerminateJobObject(tree.job_.get(), static_cast<UINT>(kKilledExitCode))) {
    return unexpected(windows::last_error());
  }
  return true;
}

}  // namespace vk::platform
