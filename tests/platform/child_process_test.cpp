#include "platform/child_process.hpp"

#ifdef _WIN32
#include <windows.h>
// After windows.h.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_events.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;

// Only a hang exceeds these.
constexpr auto kGenerous = 120s;

struct Collected {
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> errors;
  std::optional<ExitStatus> status;
  bool report_was_last = true;
  bool timed_out = false;
};

// Reads the stream to its end.
Collected collect(ChildEventStream& events) {
  Collected got;
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    auto next = events.next_until(deadline);
    if (!next) {
      got.timed_out = true;
      return got;
    }
    if (!next->has_value()) return got;
    if (got.status) got.report_was_last = false;
    std::visit(
        [&](auto& event) {
          using E = std::decay_t<decltype(event)>;
          if constexpr (std::is_same_v<E, StdoutLine>) {
            got.out.push_back(event.bytes);
          } else if constexpr (std::is_same_v<E, StderrLine>) {
            got.err.push_back(event.bytes);
          } else if constexpr (std::is_same_v<E, ChildErrorReport>) {
            got.errors.push_back(event.message);
          } else {
            if (got.status) got.report_was_last = false;  // a second report
            got.status = event.status;
          }
        },
        **next);
  }
}

// The probe program, in one of its modes (see child_probe.cpp).
StartedChild start_probe(std::initializer_list<std::string_view> args) {
  ChildCommand command(VK_CHILD_PROBE);
  for (const auto argument : args) command.arg(argument);
  auto started = command.start();
  if (!started) {
    ADD_FAILURE() << "start failed: " << started.error().message();
    std::abort();
  }
  return std::move(*started);
}

// Waits for the next standard-output line.
std::string next_stdout_line(ChildEventStream& events) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  for (;;) {
    auto next = events.next_until(deadline);
    if (!next || !next->has_value()) return "<no line>";
    if (auto* line = std::get_if<StdoutLine>(&**next)) return line->bytes;
  }
}

// A path's bytes as the child sees them: UTF-8 on Windows.
std::string bytes_of(const std::filesystem::path& path) {
  const auto text = path.u8string();
  return {text.begin(), text.end()};
}

#ifdef _WIN32
std::size_t count_handles() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

std::size_t count_threads() {
  std::size_t count = 0;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

void kill_process(ProcessId id) {
  const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, id);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}

// Whether the process of that id is gone (it may have been waited for).
bool process_gone(ProcessId id) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return true;
  const bool gone = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return gone;
}

// This process's environment, each entry as UTF-8.
std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  wchar_t* strings = GetEnvironmentStringsW();
  for (const wchar_t* entry = strings; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
    entries.push_back(bytes_of(std::filesystem::path(entry)));
  }
  FreeEnvironmentStringsW(strings);
  return entries;
}

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::toupper(x) == std::toupper(y); });
}
#else
std::size_t count_entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

std::size_t count_handles() { return count_entries("/proc/self/fd"); }
std::size_t count_threads() { return count_entries("/proc/self/task"); }

void kill_process(ProcessId id) { ::kill(id, SIGKILL); }

// Whether the process of that id is gone (reaped).
bool process_gone(ProcessId id) {
  return !std::filesystem::exists(std::filesystem::path("/proc") / std::to_string(id));
}

std::vector<std::string> own_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

bool same_name(std::string_view a, std::string_view b) { return a == b; }
#endif

// How a child that was killed ends.
void expect_killed(const ExitStatus& status) {
#ifdef _WIN32
  EXPECT_EQ(status.code, kKilledExitCode);
  EXPECT_FALSE(status.signal.has_value());
#else
  EXPECT_EQ(status.signal, SIGKILL);
  EXPECT_FALSE(status.code.has_value());
#endif
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

TEST(ChildProcess, DeliversEveryLineInOrderBeforeOneReport) {
  // Far more than the queue holds, so the child is slowed down while the
  // consumer catches up; both pipes interleaved; the last line without "\n".
  auto child = start_probe({"lines", "30000", "3"});
  const auto got = collect(*child.events);
  ASSERT_FALSE(got.timed_out);
  ASSERT_EQ(got.out.size(), 30001u);
  ASSERT_EQ(got.err.size(), 30000u);
  for (std::size_t i = 0; i < 30000; ++i) {
    ASSERT_EQ(got.out[i], "out " + std::to_string(i));
    ASSERT_EQ(got.err[i], "err " + std::to_string(i));
  }
  EXPECT_EQ(got.out.back(), "tail");
  EXPECT_TRUE(got.errors.empty());
  ASSERT_TRUE(got.status.has_value());
  EXPECT_TRUE(got.report_was_last);
  EXPECT_EQ(got.status->code, 3);
  EXPECT_FALSE(got.status->signal.has_value());
}

TEST(ChildProcess, KillGivesExactlyOneReport) {
  auto child = start_probe({"sleep"});
  ASSERT_EQ(next_stdout_line(*child.events), "started");
  ASSERT_TRUE(child.handle.kill().has_value());
  const auto got = collect(*child.events);
  ASSERT_FALSE(got.timed_out);
  ASSERT_TRUE(got.status.has_value());
  EXPECT_TRUE(got.report_was_last);
  expect_killed(*got.status);
  // Reaped: the pidfd (the process handle) still names that process, which is
  // gone, never another.
  const auto again = child.handle.kill();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().value(), ESRCH);
}

TEST(ChildProcess, GrandchildHoldingThePipesDoesNotDelayTheReport) {
  // The grandchild inherits both pipes and outlives the child by ten minutes;
  // the report must come when the child exits, not when the pipes close.
  auto child = start_probe({"grandchild"});
  const auto got = collect(*child.events);
  ASSERT_FALSE(got.timed_out);
  ASSERT_EQ(got.out.size(), 2u);
  EXPECT_EQ(got.out[1], "hi");
  ASSERT_TRUE(got.status.has_value());
  EXPECT_EQ(got.status->code, 0);
  EXPECT_TRUE(got.report_was_last);
  kill_process(static_cast<ProcessId>(std::stoul(got.out[0])));
}

TEST(ChildProcess, DropsAnOverlongLineWholeAndGoesOn) {
  auto child = start_probe({"long-line"});
  const auto got = collect(*child.events);
  ASSERT_FALSE(got.timed_out);
  EXPECT_EQ(got.out, std::vector<std::string>{"ok"});
  EXPECT_EQ(got.status->code, 0);
}

TEST(ChildProcess, ChildGetsExactlyItsArgumentsFolderVariablesAndDescriptors) {
  testing::TempDir temp;
#ifdef _WIN32
  // What the C run-time's splitting of a command line could get wrong, and
  // text beyond one code page.
  const std::string odd_name = "odd-\xc3\xbc-\xe2\x82\xac-folder";
  const std::vector<std::string> args = {"plain",
                                         "",
                                         "with space",
                                         "\"quoted\"",
                                         "back\\slash\\",
                                         "trailing \\\\",
                                         "tab\there",
                                         "\xc3\xbc \xf0\x9f\x98\x80",
                                         "-c"};
#else
  // Bytes that are not UTF-8 must reach the child as they are.
  const std::string odd_name = "odd-\xff-folder";
  const std::vector<std::string> args = {"plain", "", "with space", "byte \xff here", "-c"};
#endif
#ifdef _WIN32
  const auto folder =
      temp.path() / std::filesystem::path(std::u8string(odd_name.begin(), odd_name.end()));
#else
  const auto folder = temp.path() / odd_name;
#endif
  std::filesystem::create_directory(folder);

#ifndef _WIN32
  // A descriptor of ours without close-on-exec, a blocked signal and an
  // ignored one: none of them may reach the child.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  sigset_t block;
  sigset_t previous_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &previous_mask), 0);
  struct sigaction ignore {};
  struct sigaction previous_pipe {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous_pipe), 0);
#endif

  ChildCommand command(VK_CHILD_PROBE);
  for (const auto& argument : args) command.arg(argument);
  command.env("VK_PROBE_NEW", "fresh").env("PATH", "/first").env("PATH", "/replaced");
  command.env("VK_PROBE_EMPTY", "");
#ifdef _WIN32
  // One variable to Windows: the later spelling wins.
  command.env("vk_probe_case", "lower").env("VK_PROBE_CASE", "upper");
#endif
  command.current_dir(folder);
  auto started = command.start();

#ifndef _WIN32
  ::close(leaky);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::sigaction(SIGPIPE, &previous_pipe, nullptr);
#endif
  ASSERT_TRUE(started.has_value()) << started.error().message();

  const auto got = collect(*started->events);
  ASSERT_FALSE(got.timed_out);
  ASSERT_EQ(got.status->code, 0);

  std::vector<std::string> seen_args;
  std::multiset<std::string> seen_env;
  std::vector<std::string> seen_fds;
  std::string seen_cwd;
  std::map<std::string, std::string> signals;
  for (const auto& line : got.out) {
    const auto space = line.find(' ');
    const auto kind = line.substr(0, space);
    const auto value = line.substr(space + 1);
    if (kind == "arg") seen_args.push_back(value);
    if (kind == "env") seen_env.insert(value);
    if (kind == "cwd") seen_cwd = value;
    if (kind == "fd") seen_fds.push_back(value);
    if (kind == "sigblk" || kind == "sigign") signals[kind] = value;
  }

  std::vector<std::string> expected_args = {
      hex(bytes_of(std::filesystem::absolute(VK_CHILD_PROBE)))};
  for (const auto& argument : args) expected_args.push_back(hex(argument));
  EXPECT_EQ(seen_args, expected_args);
  EXPECT_EQ(seen_cwd, hex(bytes_of(std::filesystem::canonical(folder))));

  // Exactly this process's variables with the command's replacing theirs.
  std::multiset<std::string> expected_env;
  for (const auto& entry : own_environment()) {
    const std::string_view text(entry);
    if (!same_name(text.substr(0, text.find('=', 1)), "PATH")) expected_env.insert(hex(text));
  }
  expected_env.insert(hex("VK_PROBE_NEW=fresh"));
  expected_env.insert(hex("PATH=/replaced"));
  expected_env.insert(hex("VK_PROBE_EMPTY="));
#ifdef _WIN32
  expected_env.insert(hex("VK_PROBE_CASE=upper"));
#endif
  EXPECT_EQ(seen_env, expected_env);

#ifndef _WIN32
  EXPECT_EQ(seen_fds, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(signals["sigblk"], "0000000000000000");
  // Bit n-1 is signal n. Signals 32 and 33 are glibc's own (thread cancellation and set*id); its
  // posix_spawn leaves them ignored, and a glibc program reinstalls them.
  EXPECT_EQ(std::stoull(signals["sigign"], nullptr, 16) & 0x7FFFFFFFu, 0u) << signals["sigign"];
#endif
}

#ifdef _WIN32
TEST(ChildProcess, InheritsNoHandleButItsPipes) {
  // An inheritable write end of ours: were it inherited, the pipe would keep
  // a writer while the child sleeps, after we have closed our own.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  auto child = start_probe({"sleep"});
  CloseHandle(write_end);
  ASSERT_EQ(next_stdout_line(*child.events), "started");
  DWORD available = 0;
  const BOOL peeked = PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(read_end);
  ASSERT_TRUE(child.handle.kill().has_value());
  EXPECT_FALSE(peeked) << "the child holds our pipe";
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_FALSE(collect(*child.events).timed_out);
}
#endif

TEST(ChildProcess, FailedStartLeavesNothingBehind) {
  testing::TempDir temp;
  const ChildCommand probe(VK_CHILD_PROBE);
  struct Case {
    const char* name;
    ChildCommand command;
    int error;
  };
  std::vector<Case> cases = {
      {"missing program", ChildCommand(temp / "missing"), ENOENT},
      {"missing folder", ChildCommand(probe).current_dir(temp / "missing"), ENOENT},
      {"NUL in argument", ChildCommand(probe).arg(std::string("a\0b", 3)), EINVAL},
      {"NUL in value", ChildCommand(probe).env("VK_X", std::string("a\0b", 3)), EINVAL},
      {"= in name", ChildCommand(probe).env("VK=X", "1"), EINVAL},
      {"empty name", ChildCommand(probe).env("", "1"), EINVAL},
  };
#ifdef _WIN32
  testing::write_file(temp / "not-a-program.exe", "plain text, not a program\n");
  cases.push_back({"not a program", ChildCommand(temp / "not-a-program.exe"), ENOEXEC});
  cases.push_back({"not UTF-8", ChildCommand(probe).arg("byte \xff"), EINVAL});
#else
  testing::write_file(temp / "not-executable", "#!/bin/sh\n");
  cases.push_back({"not executable", ChildCommand(temp / "not-executable"), EACCES});
#endif
  const auto handles_before = count_handles();
  const auto threads_before = count_threads();
  for (const auto& c : cases) {
    const auto started = c.command.start();
    ASSERT_FALSE(started.has_value()) << c.name;
    EXPECT_EQ(started.error().value(), c.error) << c.name << ": " << started.error().message();
  }
  EXPECT_EQ(count_handles(), handles_before);
  EXPECT_EQ(count_threads(), threads_before);
}

TEST(ChildProcess, UnreadStreamNeitherBlocksTheChildNorItsReaping) {
  // `yes` writes without end; with the stream dropped unread, the event thread
  // must discard instead of waiting for a consumer, or the kill below would
  // never be followed by a reap.
  auto started = ChildCommand(VK_CHILD_PROBE).arg("yes").start();
  ASSERT_TRUE(started.has_value());
  const auto pid = started->handle.pid();
  // Most likely the thread is then waiting for room in a full queue; the
  // verdict does not depend on it.
  std::this_thread::sleep_for(50ms);
  started->events.reset();
  ASSERT_TRUE(started->handle.kill().has_value());
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(process_gone(pid)) << "the child was not reaped";
}

TEST(SidecarFolder, NamesAProgramInItsFolderOnly) {
  const SidecarFolder folder("/opt/app");
  EXPECT_EQ(folder.command("vk-engine")->program(), std::filesystem::path("/opt/app/vk-engine"));
  std::vector<std::string> bad_names = {
      "", ".", "..", "bin/vk-engine", "/vk-engine", std::string("a\0b", 3)};
#ifdef _WIN32
  bad_names.insert(bad_names.end(), {"bin\\vk-engine", "c:vk-engine", "vk-engine:stream"});
#endif
  for (const auto& name : bad_names) {
    const auto command = folder.command(name);
    ASSERT_FALSE(command.has_value()) << name;
    EXPECT_EQ(command.error(), std::make_error_code(std::errc::invalid_argument));
  }
  const auto own = SidecarFolder::beside_executable();
  ASSERT_TRUE(own.has_value());
  EXPECT_TRUE(std::filesystem::equivalent(own->path(),
                                          std::filesystem::path(VK_CHILD_PROBE).parent_path()));
}

TEST(SidecarFolder, StartsTheProgramOfThatName) {
  const SidecarFolder folder(std::filesystem::path(VK_CHILD_PROBE).parent_path());
  auto command = folder.command(std::filesystem::path(VK_CHILD_PROBE).filename().string());
  ASSERT_TRUE(command.has_value());
  auto started = command->arg("x").start();
  ASSERT_TRUE(started.has_value());
  const auto got = collect(*started->events);
  ASSERT_FALSE(got.out.empty());
  EXPECT_EQ(got.out[0], "arg " + hex(bytes_of(std::filesystem::absolute(VK_CHILD_PROBE))));
}

TEST(ScriptedChildEventStream, GivesWhatWasPushedThenEnds) {
  ScriptedChildEventStream stream;
  std::thread feeder([&] {
    stream.push(StdoutLine{"VK_ENGINE_READY {\"port\":8443}"});
    stream.push(ChildTerminated{ExitStatus{0, std::nullopt}});
    stream.end();
  });
  const auto got = collect(stream);
  vk::testing::join_within(feeder, "the feeder thread");
  EXPECT_EQ(got.out, std::vector<std::string>{"VK_ENGINE_READY {\"port\":8443}"});
  EXPECT_EQ(got.status->code, 0);

  // A script may end without a report, which a real child's stream never does.
  ScriptedChildEventStream cut({StderrLine{"boom"}});
  const auto cut_short = collect(cut);
  EXPECT_EQ(cut_short.err, std::vector<std::string>{"boom"});
  EXPECT_FALSE(cut_short.status.has_value());

  ScriptedChildEventStream silent;
  const auto waited = silent.next_until(std::chrono::steady_clock::now() + 1ms);
  EXPECT_FALSE(waited.has_value());
}

// What both back ends' watching threads route through: each pipe's lines as
// its own kind of event, a last line without "\n" at its end, and a failed
// read named after its pipe (no real pipe can be made to fail a read).
TEST(ChildOutputLines, RoutesEachPipesLinesAndNamesItsFailedRead) {
  detail::ChildEventQueue queue;
  detail::ChildOutputLines out(queue, false);
  detail::ChildOutputLines err(queue, true);
  out.feed("one\ntw");
  err.feed("e1\n");
  out.feed("o\nthree");
  err.report_read_failure("broken");
  out.report_read_failure("gone");
  out.finish();
  err.finish();
  queue.terminate(ExitStatus{0, std::nullopt});

  std::vector<std::string> got;
  while (auto event = queue.next()) {
    if (const auto* line = std::get_if<StdoutLine>(&*event)) got.push_back("out " + line->bytes);
    if (const auto* line = std::get_if<StderrLine>(&*event)) got.push_back("err " + line->bytes);
    if (const auto* report = std::get_if<ChildErrorReport>(&*event))
      got.emplace_back(report->message);
    if (std::holds_alternative<ChildTerminated>(*event)) got.emplace_back("end");
  }
  const std::vector<std::string> expected = {
      "out one",
      "err e1",
      "out two",
      "could not read the child's standard error: broken",
      "could not read the child's standard output: gone",
      "out three",
      "end",
  };
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace vk::platform
