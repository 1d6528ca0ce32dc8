#pragma once
// Starting a Windows process with three new pipes as its standard streams and
// no other handle of ours, shared by child processes and owned process trees.
#include <windows.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/expected.hpp"
#include "platform/windows/unique_handle.hpp"

namespace vk::platform::windows {

// One argument quoted so that the C run-time's parser (and
// CommandLineToArgvW) reads it back unchanged: quotes only where needed,
// backslashes doubled only before a quote.
void append_quoted_argument(std::wstring& line, std::wstring_view argument);

// A UTF-16 environment block ("NAME=value\0...\0\0") wiped when it goes away,
// since a child's variables may carry secrets. Move-only.
class WideEnvironment {
 public:
  struct Override {
    std::wstring_view name;
    std::wstring_view value;
  };
  // This process's environment without the entries whose names (compared
  // without case, as Windows does) `overrides` sets, with `overrides` (of two
  // that differ only in case, the later), sorted by name without case as
  // CreateProcessW expects. Names are checked by the caller.
  static WideEnvironment inherit_with(std::span<const Override> overrides);

  WideEnvironment(WideEnvironment&&) noexcept = default;
  WideEnvironment& operator=(WideEnvironment&&) noexcept = default;
  WideEnvironment(const WideEnvironment&) = delete;
  WideEnvironment& operator=(const WideEnvironment&) = delete;
  ~WideEnvironment();

  [[nodiscard]] wchar_t* data() noexcept { return block_.data(); }

 private:
  WideEnvironment() = default;
  // Sized once, so no copy is left unwiped by a reallocation.
  std::vector<wchar_t> block_;
};

struct ProcessStart {
  std::wstring program;                  // absolute, with its extension
  std::wstring command_line;             // argv[0] and the arguments, quoted
  wchar_t* environment = nullptr;        // UTF-16 block, or null for ours
  const std::wstring* folder = nullptr;  // null for ours
  bool suspended = false;
  // Our ends of standard output and error open for overlapped reads (one
  // thread then waits on both and the process); plain pipes otherwise.
  bool overlapped_output = true;
  // Our end of standard input open for overlapped writes (so a write can be
  // given up at a deadline); a plain pipe otherwise.
  bool overlapped_input = false;
};

struct StartedProcess {
  UniqueHandle process;
  UniqueHandle thread;
  DWORD id = 0;
  // Ours, not inheritable: the write end of its standard input; the read
  // ends of its standard output and error.
  UniqueHandle stdin_write;
  UniqueHandle stdout_read;
  UniqueHandle stderr_read;
};

// Creates the pipes and the process. Only the three pipe ends meant for the
// child are inheritable, and only they are passed on
// (PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so two threads starting children at
// once never hand each other's pipes on. No console window. Errors: the
// system's (ENOENT for a missing program or folder, EACCES, ENOEXEC).
[[nodiscard]] Expected<StartedProcess, std::error_code> start_process(const ProcessStart& start);

}  // namespace vk::platform::windows
