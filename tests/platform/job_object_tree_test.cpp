// Owned process trees on Windows: real job objects holding the probe program
// as leader and the grandchild it starts.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/owned_process_tree.hpp"
#include "support/temp_dir.hpp"

namespace vk::platform {
namespace {

using namespace std::chrono_literals;

// Only a hang exceeds this.
constexpr auto kGenerous = 120s;

template <typename Predicate>
bool eventually(Predicate done) {
  const auto deadline = std::chrono::steady_clock::now() + kGenerous;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Reads one line from a plain pipe; nullopt at its end.
std::optional<std::string> read_line(const OsHandle& pipe) {
  std::string line;
  char c = 0;
  DWORD got = 0;
  while (ReadFile(pipe.get(), &c, 1, &got, nullptr) && got == 1) {
    if (c == '\n') return line;
    line += c;
  }
  if (line.empty()) return std::nullopt;
  return line;
}

bool running(ProcessId id) {
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
  if (process == nullptr) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

// A handle that keeps the grandchild's id from naming another process.
struct Watched {
  explicit Watched(ProcessId id)
      : handle(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE,
                           FALSE, id)) {}
  ~Watched() {
    if (handle != nullptr) CloseHandle(handle);
  }
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;
  [[nodiscard]] bool alive() const {
    return handle != nullptr && WaitForSingleObject(handle, 0) == WAIT_TIMEOUT;
  }
  // Whether it has ended or ends within the hang bound: a killed process's
  // handle may be signalled a moment after its job has counted it out.
  [[nodiscard]] bool ends() const {
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(kGenerous);
    return handle != nullptr &&
           WaitForSingleObject(handle, static_cast<DWORD>(bound.count())) == WAIT_OBJECT_0;
  }
  [[nodiscard]] std::optional<DWORD> exit_code() const {
    DWORD code = 0;
    if (handle == nullptr || alive() || !GetExitCodeProcess(handle, &code)) return std::nullopt;
    return code;
  }
  HANDLE handle;
};

bool under_wine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The live processes descended from `roots` (the roots included), by
// executable name.
std::vector<std::string> live_descendants(const std::vector<ProcessId>& roots) {
  struct Entry {
    ProcessId parent;
    std::string name;
  };
  std::map<ProcessId, Entry> live;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return {"(no process snapshot)"};
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    live[entry.th32ProcessID] = {entry.th32ParentProcessID, entry.szExeFile};
  }
  CloseHandle(snapshot);
  std::vector<std::string> found;
  std::vector<ProcessId> next = roots;
  while (!next.empty()) {
    const ProcessId id = next.back();
    next.pop_back();
    if (const auto it = live.find(id); it != live.end()) found.push_back(it->second.name);
    for (const auto& [child, child_entry] : live) {
      if (child_entry.parent == id && child != id) next.push_back(child);
    }
  }
  return found;
}

// The grandchild's id, as the probe's first line gives it.
std::optional<ProcessId> read_grandchild_id(const SpawnedProcessTree& spawned) {
  const auto line = read_line(spawned.stdout_read);
  if (!line) return std::nullopt;
  return static_cast<ProcessId>(std::stoul(*line));
}

TreeCommand probe(std::vector<std::string> arguments) { return {VK_CHILD_PROBE, arguments}; }

SpawnedProcessTree spawn(const TreeCommand& command) {
  auto spawned = spawn_owned_process_tree({}, command);
  if (!spawned) {
    ADD_FAILURE() << "spawn failed: " << spawned.error().message();
    std::abort();
  }
  return std::move(*spawned);
}

Expected<OwnedProcessTreeStatus, std::error_code> wait_for_end(OwnedProcessTree& tree) {
  Expected<OwnedProcessTreeStatus, std::error_code> status;
  eventually([&] {
    status = try_wait_owned_process_tree(tree);
    return !status || status->ended;
  });
  return status;
}

// Polls the tree until its leader's exit is latched or a poll fails; the
// last poll's answer.
Expected<OwnedProcessTreeStatus, std::error_code> poll_until_leader_exits(OwnedProcessTree& tree) {
  Expected<OwnedProcessTreeStatus, std::error_code> status;
  eventually([&] {
    status = try_wait_owned_process_tree(tree);
    return !status || tree.leader_exit_code().has_value();
  });
  return status;
}

TEST(JobObjectTree, LeaderThatLeavesNothingEndsWithItsExitCode) {
  for (const std::uint32_t code : {0u, 3u}) {
    auto spawned = spawn(probe({"lines", "0", std::to_string(code)}));
    const auto status = wait_for_end(spawned.tree);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(code));
    EXPECT_EQ(spawned.tree.leader_exit_code(), code);
    // Ended is final: later polls give the same answer, and there is nothing to kill.
    EXPECT_EQ(kill_owned_process_tree(spawned.tree), false);
    EXPECT_EQ(try_wait_owned_process_tree(spawned.tree), status);
  }
}

TEST(JobObjectTree, LeaderExitIsLatchedWhileItsGrandchildRunsAndKillEndsIt) {
  auto spawned = spawn(probe({"grandchild"}));
  const auto id = read_grandchild_id(spawned);
  ASSERT_TRUE(id.has_value());
  const Watched grandchild(*id);
  EXPECT_EQ(read_line(spawned.stdout_read), "hi");

  auto status = poll_until_leader_exits(spawned.tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, OwnedProcessTreeStatus::running());
  EXPECT_EQ(spawned.tree.leader_exit_code(), 0u);
  EXPECT_TRUE(grandchild.alive());

  EXPECT_EQ(kill_owned_process_tree(spawned.tree), true);
  status = wait_for_end(spawned.tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  // The leader's code, not the killed grandchild's.
  EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(0));
  EXPECT_TRUE(grandchild.ends());
  EXPECT_EQ(kill_owned_process_tree(spawned.tree), false);
}

TEST(JobObjectTree, KillEndsARunningLeaderWithExitCodeOne) {
  auto spawned = spawn(probe({"sleep"}));
  ASSERT_EQ(read_line(spawned.stdout_read), "started");
  EXPECT_TRUE(running(spawned.tree.leader_pid()));
  EXPECT_EQ(try_wait_owned_process_tree(spawned.tree), OwnedProcessTreeStatus::running());
  EXPECT_EQ(spawned.tree.leader_exit_code(), std::nullopt);
  EXPECT_EQ(kill_owned_process_tree(spawned.tree), true);
  EXPECT_EQ(wait_for_end(spawned.tree), OwnedProcessTreeStatus::ended_with(kTreeKilledExitCode));
  EXPECT_EQ(kTreeKilledExitCode, 1u);
}

TEST(JobObjectTree, TheLeadersExitIsLatchedFirstAndTheTreeEndsWhenItsLastProcessDoes) {
  // The leader ends with 3 and leaves its grandchild running; the grandchild
  // then ends by itself (here: from outside, with 7), not by the tree's kill.
  auto spawned = spawn(probe({"grandchild", "3"}));
  const auto id = read_grandchild_id(spawned);
  ASSERT_TRUE(id.has_value());
  const Watched grandchild(*id);
  ASSERT_TRUE(grandchild.alive());

  auto status = poll_until_leader_exits(spawned.tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, OwnedProcessTreeStatus::running());
  EXPECT_EQ(spawned.tree.leader_exit_code(), 3u);
  // However often it is polled while a process is left, the tree runs.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(try_wait_owned_process_tree(spawned.tree), OwnedProcessTreeStatus::running());
  }

  ASSERT_TRUE(TerminateProcess(grandchild.handle, 7));
  status = wait_for_end(spawned.tree);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  if (!status->ended) {
    // Each console program gets a console host, a process of the tree; Wine's
    // now and then outlives its last client.
    const auto left = live_descendants({spawned.tree.leader_pid(), *id});
    const bool only_console_hosts =
        !left.empty() && std::all_of(left.begin(), left.end(), [](const std::string& name) {
          return _stricmp(name.c_str(), "conhost.exe") == 0;
        });
    if (under_wine() && only_console_hosts) {
      GTEST_SKIP() << "Wine's console host outlived the tree's last program";
    }
    for (const auto& name : left) ADD_FAILURE() << "still in the tree: " << name;
  }
  EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(3));  // the leader's code
  EXPECT_EQ(grandchild.exit_code(), 7u);
  EXPECT_EQ(kill_owned_process_tree(spawned.tree), false);
}

TEST(JobObjectTree, KillEndsGrandchildrenThatIgnorePoliteEndsOrDetached) {
  // A detached grandchild has no pipe or console of ours and asks to leave
  // the job; a stubborn one ignores Ctrl-C and Ctrl-Break. Both outlive the
  // leader, and both end with the tree's kill, with its exit code.
  for (const char* variant : {"detached", "stubborn"}) {
    SCOPED_TRACE(variant);
    auto spawned = spawn(probe({"grandchild", "0", variant}));
    const auto id = read_grandchild_id(spawned);
    ASSERT_TRUE(id.has_value());
    const Watched grandchild(*id);
    ASSERT_TRUE(grandchild.alive());
    const auto polled = poll_until_leader_exits(spawned.tree);
    ASSERT_TRUE(polled.has_value()) << polled.error().message();
    EXPECT_EQ(spawned.tree.leader_exit_code(), 0u);
    EXPECT_TRUE(grandchild.alive());

    EXPECT_EQ(kill_owned_process_tree(spawned.tree), true);
    const auto status = wait_for_end(spawned.tree);
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(*status, OwnedProcessTreeStatus::ended_with(0));
    EXPECT_TRUE(grandchild.ends());
    EXPECT_EQ(grandchild.exit_code(), kTreeKilledExitCode);
  }
}

TEST(JobObjectTree, ClosingTheJobEmptiesTheTree) {
  // The leader starts a grandchild and goes on running; closing the job
  // handle, with standard input still open, ends both.
  auto spawned = spawn(probe({"grandchild"}));
  const auto id = read_grandchild_id(spawned);
  ASSERT_TRUE(id.has_value());
  const Watched grandchild(*id);
  ASSERT_TRUE(grandchild.alive());

  spawned.tree.release();
  EXPECT_TRUE(spawned.tree.released());
  EXPECT_TRUE(grandchild.ends());
  EXPECT_EQ(try_wait_owned_process_tree(spawned.tree).error(),
            std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_EQ(kill_owned_process_tree(spawned.tree).error(),
            std::make_error_code(std::errc::bad_file_descriptor));
}

TEST(JobObjectTree, TheLeadersOutputReachesTheProgram) {
  auto spawned = spawn(probe({"lines", "2", "0"}));
  EXPECT_EQ(read_line(spawned.stdout_read), "out 0");
  EXPECT_EQ(read_line(spawned.stdout_read), "out 1");
  EXPECT_EQ(read_line(spawned.stdout_read), "tail");
  EXPECT_EQ(read_line(spawned.stdout_read), std::nullopt);
  EXPECT_EQ(read_line(spawned.stderr_read), "err 0");
  EXPECT_EQ(wait_for_end(spawned.tree), OwnedProcessTreeStatus::ended_with(0));
}

TEST(JobObjectTree, AKilledOwnerTakesItsTreeAlong) {
  // No keeper: the system closes the killed owner's job handle, and the job
  // kills what is left in it, detached or stubborn grandchildren included.
  for (const char* variant : {"", "detached", "stubborn"}) {
    SCOPED_TRACE(variant);
    auto command = ChildCommand(VK_JOB_TREE_OWNER).arg(VK_CHILD_PROBE);
    if (*variant != '\0') command.arg(variant);
    auto owner = command.start();
    ASSERT_TRUE(owner.has_value()) << owner.error().message();
    std::optional<std::string> id;
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (!id) {
      auto next = owner->events->next_until(deadline);
      ASSERT_TRUE(next && next->has_value()) << "the owner did not report";
      if (auto* line = std::get_if<StdoutLine>(&**next)) id = line->bytes;
    }
    const Watched grandchild(static_cast<ProcessId>(std::stoul(*id)));
    ASSERT_TRUE(grandchild.alive());

    ASSERT_TRUE(owner->handle.kill().has_value());
    EXPECT_TRUE(grandchild.ends());
  }
}

TEST(JobObjectTree, FailedSpawnLeavesNoProcessOrHandle) {
  testing::TempDir temp;
  const std::error_code missing = std::make_error_code(std::errc::no_such_file_or_directory);
  const std::error_code invalid = std::make_error_code(std::errc::invalid_argument);
  struct Case {
    const char* name;
    TreeCommand command;
    std::error_code error;
  };
  const Case cases[] = {
      {"missing program", {temp / "vk-program.exe", {}}, missing},
      {"relative program", {"vk-no-such-program.exe", {}}, missing},
      {"empty program", {"", {}}, invalid},
      {"NUL in an argument", probe({std::string("a\0b", 3)}), invalid},
      {"not UTF-8", probe({"\xff"}), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DWORD before = 0;
    GetProcessHandleCount(GetCurrentProcess(), &before);
    auto spawned = spawn_owned_process_tree({}, c.command);
    ASSERT_FALSE(spawned.has_value());
    EXPECT_EQ(spawned.error(), c.error);
    DWORD after = 0;
    GetProcessHandleCount(GetCurrentProcess(), &after);
    EXPECT_EQ(after, before);
  }
}

}  // namespace
}  // namespace vk::platform
