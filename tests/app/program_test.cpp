// The programs as a user or a script starts them: velkor-orvane headless, and
// vk-invoke, which runs the same start routine. Each run gets its own home,
// data and runtime folders, so it never meets another test's run or the
// machine's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>

#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../whatsapp/runtime_fixture.hpp"
#include "child.hpp"
#include "platform/unique_fd.hpp"
#include "support/engine_scripts.hpp"
#include "support/exit_lines.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::Child;
using vk::testing::TempDir;
using vk::testing::wait_until;

const std::string kProgram = std::string(VK_BIN_DIR) + "/velkor-orvane";
const std::string kInvoke = std::string(VK_BIN_DIR) + "/vk-invoke";
const std::string& kInitialScript = vk::testing::kSetupEngineScriptLine;
// The first engine launch then publishes its base for generation 1.
const std::string& kLaunchScript = vk::testing::kLaunchEngineScriptLine;

// A desktop session of its own: home, data and runtime folders, and no bus,
// so nothing can reach a real keyring.
class Session {
 public:
  Session() {
    fs::create_directories(home());
    fs::create_directories(runtime());
  }
  [[nodiscard]] fs::path home() const { return dir_ / "home"; }
  [[nodiscard]] fs::path data() const { return dir_ / "data"; }
  [[nodiscard]] fs::path runtime() const { return dir_ / "run"; }
  [[nodiscard]] fs::path app_data() const { return data() / "com.velkor.orvane"; }
  [[nodiscard]] fs::path operator/(const std::string& name) const { return dir_ / name; }

  [[nodiscard]] std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()},
            {"XDG_DATA_HOME", data().string()},
            {"XDG_RUNTIME_DIR", runtime().string()},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  }

 private:
  TempDir dir_;
};

// The next line but a repeat of the launch script: no engine is installed, so
// each restart of the supervisor publishes the in-process base again, at
// whatever point the machine's speed puts it.
std::optional<std::string> next_line(Child& run) {
  auto line = run.out().next();
  while (line && *line == kLaunchScript) line = run.out().next();
  return line;
}

// The program has set itself up once its staging folder exists: the channel
// is claimed during the build, before the setup hook makes the folders.
bool wait_for_setup(const Session& session) {
  return wait_until([&] { return fs::is_directory(session.app_data() / "spatial" / "temporary"); });
}

TEST(Program, StartsHeadlessAndEndsCleanlyOnSigterm) {
  Session session;
  Child program(kProgram, {}, session.environment());
  ASSERT_TRUE(program.started());
  ASSERT_TRUE(wait_for_setup(session));
  ASSERT_TRUE(program.signal(SIGTERM));
  EXPECT_EQ(program.exit_status(), 0);
  // Nothing but why it ended.
  EXPECT_EQ(program.err().rest(), vk::testing::signal_exit_line("SIGTERM") + "\n");
}

TEST(Program, SigintEndsItToo) {
  Session session;
  Child program(kProgram, {}, session.environment());
  ASSERT_TRUE(wait_for_setup(session));
  ASSERT_TRUE(program.signal(SIGINT));
  EXPECT_EQ(program.exit_status(), 0);
  EXPECT_EQ(program.err().rest(), vk::testing::signal_exit_line("SIGINT") + "\n");
}

// A later start hands over to the running one and exits 0, and the running
// one brings its main window forward. The running one is vk-invoke on the
// program's own channel, which shows what its main window was asked to do.
TEST(Program, ASecondStartExitsZeroAndFocusesTheFirst) {
  Session session;
  Child first(kInvoke, {"--memory-credentials"}, session.environment());
  ASSERT_EQ(first.out().next(), kInitialScript);
  ASSERT_EQ(first.out().next(), kLaunchScript);

  Child second(kProgram, {"--ignored", "argument"}, session.environment());
  EXPECT_EQ(second.exit_status(), 0);
  EXPECT_EQ(second.out().rest(), "");
  EXPECT_EQ(next_line(first), R"({"op":"unminimize","window":"main"})");
  EXPECT_EQ(next_line(first), R"({"op":"show","window":"main"})");
  EXPECT_EQ(next_line(first), R"({"op":"focus","window":"main"})");

  // The first still answers, then ends with the end of its input.
  ASSERT_TRUE(first.write(R"({"id":1,"cmd":"host_arch"})"
                          "\n"));
  EXPECT_EQ(next_line(first), R"({"id":1,"ok":"x86_64"})");
  first.close_stdin();
  EXPECT_EQ(first.exit_status(), 0);
}

// Twenty peers connect to the running one's channel and say nothing; later
// starts, one of them with more arguments than the channel carries, still
// hand over and exit 0 rather than run beside it.
TEST(Program, SilentPeersAndLongArgumentListsDoNotLetALaterStartRunAlone) {
  Session session;
  Child first(kInvoke, {"--memory-credentials"}, session.environment());
  ASSERT_EQ(first.out().next(), kInitialScript);
  ASSERT_EQ(first.out().next(), kLaunchScript);
  std::optional<fs::path> socket;
  for (const auto& entry : fs::recursive_directory_iterator(session.runtime())) {
    if (entry.path().filename() == "instance.sock") socket = entry.path();
  }
  ASSERT_TRUE(socket);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket->native().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket->c_str());
  std::vector<vk::platform::UniqueFd> silent;
  for (int i = 0; i < 20; ++i) {
    vk::platform::UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    silent.push_back(std::move(peer));
  }

  std::vector<std::string> many;
  for (int i = 0; i < 4100; ++i) many.push_back("argument-" + std::to_string(i));
  for (const auto& args : {std::vector<std::string>{}, many}) {
    Child later(kProgram, args, session.environment());
    EXPECT_EQ(later.exit_status(), 0) << args.size() << " arguments";
    EXPECT_EQ(later.out().rest(), "");
    EXPECT_EQ(next_line(first), R"({"op":"unminimize","window":"main"})");
    EXPECT_EQ(next_line(first), R"({"op":"show","window":"main"})");
    EXPECT_EQ(next_line(first), R"({"op":"focus","window":"main"})");
  }
  first.close_stdin();
  EXPECT_EQ(first.exit_status(), 0);
}

TEST(Program, TheFirstOfTwoProgramsKeepsRunningWhenTheSecondHandsOver) {
  Session session;
  Child first(kProgram, {}, session.environment());
  ASSERT_TRUE(wait_for_setup(session));
  Child second(kProgram, {}, session.environment());
  EXPECT_EQ(second.exit_status(), 0);
  // Still running: only the signal ends it.
  EXPECT_FALSE(first.exit_status(std::chrono::milliseconds(0)).has_value());
  ASSERT_TRUE(first.signal(SIGTERM));
  EXPECT_EQ(first.exit_status(), 0);
}

TEST(Program, ALinkInPlaceOfTheSpatialFolderIsFatal) {
  Session session;
  fs::create_directories(session.app_data());
  fs::create_directories(session / "elsewhere");
  fs::create_directory_symlink(session / "elsewhere", session.app_data() / "spatial");
  Child program(kProgram, {}, session.environment());
  const auto status = program.exit_status();
  EXPECT_NE(status.value_or(-1), 0);
  const auto err = program.err().rest();
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->find("Failed to setup app: error encountered during setup hook: spatial "
                      "repository initialization failed"),
            std::string::npos)
      << *err;
  // The link was left alone and nothing was made behind it.
  EXPECT_TRUE(fs::is_symlink(session.app_data() / "spatial"));
  EXPECT_TRUE(fs::is_empty(session / "elsewhere"));
}

// The focus requests in a run's output, each the sign of one later start it
// heard; reads to the end of the output.
int focus_count(Child& run) {
  const auto output = run.out().rest();
  if (!output) return -1;
  int count = 0;
  const std::string focus = R"({"op":"focus","window":"main"})";
  for (std::size_t at = 0; (at = output->find(focus, at)) != std::string::npos; at += focus.size())
    ++count;
  return count;
}

// Later starts launched while the running one ends, half before its exit is
// asked for and half after: each is heard by a running program (the ending
// one, before its exit began, or the next primary), and no two ever run at
// once. The running one has a connector that ignores SHUTDOWN, so its exit
// takes a few seconds; a start handed to it then would be heard by no one,
// and the user's start lost.
TEST(Program, LaterStartsRacingTheExitLeaveExactlyOneRunning) {
  constexpr int kRounds = 8;
  constexpr int kLaterStarts = 25;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Session session;
    const vk::whatsapp::testing::RuntimeFixture runtime(fs::path(VK_SOURCE_DIR) /
                                                        "tests/peers/fake-connector/index.mjs");
    const fs::path app_data = session / "app";
    fs::create_directories(app_data / "fake-connector");
    vk::testing::write_file(app_data / "fake-connector" / "scenario.json",
                            R"({"hangOnShutdown":true})");
    // Node.js may start slowly on a loaded machine.
    const std::vector<std::string> args = {"--memory-credentials",
                                           "--app-data",
                                           app_data.string(),
                                           "--resource-dir",
                                           runtime.resource_root().string(),
                                           "--whatsapp-hello-ms",
                                           "120000"};
    Child first(kInvoke, args, session.environment());
    ASSERT_EQ(first.out().next(), kInitialScript);
    ASSERT_TRUE(first.write(R"({"id":1,"cmd":"whatsapp_begin_pairing","window":"main"})"
                            "\n"));
    // The answer to call 1, past the events printed before it.
    std::string answer;
    while (const auto line = first.out().next()) {
      if (line->starts_with(R"({"id":1,)")) {
        answer = *line;
        break;
      }
    }
    ASSERT_NE(answer.find(R"("ok":)"), std::string::npos) << answer;

    std::vector<std::unique_ptr<Child>> later;
    for (int i = 0; i < kLaterStarts; ++i) {
      if (i == kLaterStarts / 2) first.close_stdin();
      later.push_back(std::make_unique<Child>(kInvoke, args, session.environment()));
    }
    const int heard_by_first = focus_count(first);
    EXPECT_EQ(first.exit_status(), 0);

    // Each later start either handed over (and ended with 0) or is running.
    std::vector<Child*> running;
    int handed_over = 0;
    for (auto& start : later) {
      const auto first_line = start->out().next();
      if (!first_line) {
        EXPECT_EQ(start->exit_status(), 0);
        ++handed_over;
      } else {
        EXPECT_EQ(first_line, kInitialScript);
        running.push_back(start.get());
      }
    }
    ASSERT_LE(running.size(), 1U);
    int heard_by_next = 0;
    if (!running.empty()) {
      running[0]->close_stdin();
      heard_by_next = focus_count(*running[0]);
      EXPECT_EQ(running[0]->exit_status(), 0);
    }
    EXPECT_EQ(heard_by_first + heard_by_next, handed_over);
  }
}

// Whether the process's main thread is held inside a write to its standard
// output (as when the pipe is full and nobody reads it).
bool main_thread_held_writing_output(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fd;
  in >> number >> fd;
  return number == SYS_write && fd == "0x1";
}

// Whether any primary's socket is left in the session's runtime folder.
bool channel_open(const Session& session) {
  std::error_code error;
  fs::recursive_directory_iterator entries(session.runtime(), error);
  for (; !error && entries != fs::recursive_directory_iterator(); entries.increment(error)) {
    if (entries->path().filename() == "instance.sock") return true;
  }
  return false;
}

// Whether the process's main thread waits to receive on a socket, as a later
// start does once it has sent its request and waits for the answer.
bool main_thread_waiting_to_receive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  in >> number;
  return number == SYS_recvfrom;
}

// SIGTERM comes while the running one's main thread is busy (writing an
// answer larger than its output pipe holds, which the test reads only later).
// A later start sent after the signal, or already waiting for that main
// thread to bring "main" forward, is refused rather than handed to a program
// on its way out: it waits for the claim and becomes the next running one.
TEST(Program, ALaterStartAtSigtermWhileTheMainThreadIsBusyBecomesTheNextPrimary) {
  struct Case {
    const char* name;
    bool later_waits_before_the_signal;
  };
  for (const Case& row :
       {Case{"sent after the signal", false}, Case{"waiting when the signal came", true}}) {
    SCOPED_TRACE(row.name);
    Session session;
    const std::vector<std::string> args = {"--memory-credentials", "--app-data",
                                           (session / "app").string()};
    Child first(kInvoke, args, session.environment());
    ASSERT_EQ(first.out().next(), kInitialScript);
    ASSERT_TRUE(channel_open(session));
    // host_arch answers on the main thread, with the id echoed.
    const std::string id(std::size_t{4} << 20, 'x');
    ASSERT_TRUE(first.write(R"({"id":")" + id +
                            R"(","cmd":"host_arch"})"
                            "\n"));
    ASSERT_TRUE(wait_until([&] { return main_thread_held_writing_output(first.pid()); }));

    std::optional<Child> later;
    if (row.later_waits_before_the_signal) {
      later.emplace(kInvoke, args, session.environment());
      ASSERT_TRUE(wait_until([&] { return main_thread_waiting_to_receive(later->pid()); }))
          << "the later start did not wait for its answer";
    }
    ASSERT_TRUE(first.signal(SIGTERM));
    ASSERT_TRUE(wait_until([&] { return !channel_open(session); }))
        << "the channel stayed open after SIGTERM";
    if (!later) later.emplace(kInvoke, args, session.environment());
    // The main thread goes on once its answer is read, and then exits.
    const auto rest = first.out().rest();
    ASSERT_TRUE(rest);
    EXPECT_NE(rest->find(R"({"id":")" + id + R"(","ok":"x86_64"})"), std::string::npos);
    // Refused before the main thread came to it: not brought forward.
    EXPECT_EQ(rest->find(R"("op":"focus")"), std::string::npos);
    EXPECT_EQ(first.exit_status(), 0);

    EXPECT_EQ(later->out().next(), kInitialScript);
    later->close_stdin();
    EXPECT_EQ(later->exit_status(), 0);
  }
}

// SIGTERM with a flood of creates queued: the exit still has their work to
// end and the store to close. A later start made meanwhile waits, and becomes
// the next primary only once the old process has ended, so two programs never
// write one store.
TEST(Program, ALaterStartDuringAFloodedExitBecomesThePrimaryOnlyOnceTheOldHasEnded) {
  Session session;
  const std::vector<std::string> args = {"--memory-credentials", "--app-data",
                                         (session / "app").string()};
  Child first(kInvoke, args, session.environment());
  ASSERT_EQ(first.out().next(), kInitialScript);
  ASSERT_TRUE(first.write(R"({"id":"unlock","cmd":"spatial_project_unlock","window":"main"})"
                          "\n"));
  std::optional<std::string> unlocked;
  while ((unlocked = first.out().next()) && !unlocked->starts_with(R"({"id":"unlock",)")) {
  }
  ASSERT_TRUE(unlocked);
  ASSERT_NE(unlocked->find(R"("ok":)"), std::string::npos) << *unlocked;

  // Its answers are read on, so that its output never holds it back.
  std::optional<std::string> rest;
  std::thread reader([&] { rest = first.out().rest(); });
  std::string flood;
  for (int i = 0; i < 3000; ++i) {
    flood += R"({"id":)" + std::to_string(i) +
             R"(,"cmd":"spatial_project_create","window":"main","args":{"input":{)"
             R"("projectId":"plan-)" +
             std::to_string(i) +
             R"(","ownerId":"owner-a","organizationId":"org-1","title":"Floor",)"
             R"("propertyProgram":"residential","locale":"en-GB","displayUnit":"metre",)"
             R"("createdAt":"2024-03-01T10:00:00Z"}}})"
             "\n";
  }
  ASSERT_TRUE(first.write(flood));
  ASSERT_TRUE(first.signal(SIGTERM));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Child later(kInvoke, args, session.environment());

  EXPECT_EQ(later.out().next(), kInitialScript);
  EXPECT_TRUE(vk::testing::has_ended(first.pid())) << "the later start ran beside the old one";
  vk::testing::join_within(reader, "the old run's output");
  later.close_stdin();
  EXPECT_EQ(later.exit_status(), 0);
}

// vk-invoke with --app-data: runs on different folders have channels of
// their own and both run; a second run on the same folder hands over.
TEST(VkInvokeChannel, EachApplicationDataFolderHasItsOwnChannel) {
  Session session;
  const auto folder_a = (session / "a").string();
  const auto folder_b = (session / "b").string();
  Child a(kInvoke, {"--memory-credentials", "--app-data", folder_a}, session.environment());
  Child b(kInvoke, {"--memory-credentials", "--app-data", folder_b}, session.environment());
  ASSERT_EQ(a.out().next(), kInitialScript);
  ASSERT_EQ(a.out().next(), kLaunchScript);
  ASSERT_EQ(b.out().next(), kInitialScript);
  ASSERT_EQ(b.out().next(), kLaunchScript);

  Child again(kInvoke, {"--memory-credentials", "--app-data", folder_a}, session.environment());
  EXPECT_EQ(again.exit_status(), 0);
  EXPECT_EQ(again.out().rest(), "");
  EXPECT_EQ(next_line(a), R"({"op":"unminimize","window":"main"})");

  for (Child* run : {&a, &b}) {
    ASSERT_TRUE(run->write(R"({"id":1,"cmd":"engine_base","window":"call-1"})"
                           "\n"));
    run->close_stdin();
  }
  const std::string engine_base = R"({"id":1,"ok":{"base":"in-process","port":0}})";
  EXPECT_EQ(next_line(b), engine_base);
  EXPECT_EQ(b.exit_status(), 0);
  std::optional<std::string> line;
  while ((line = next_line(a)) && line->rfind(R"({"op")", 0) == 0) {
  }
  EXPECT_EQ(line, engine_base);
  EXPECT_EQ(a.exit_status(), 0);
}

// install_health reads the running executable's own path: a copy placed in a
// translocated-looking bundle reports it.
TEST(VkInvokeInstallHealth, ACopyInsideATranslocatedBundleSaysSo) {
  Session session;
  const fs::path bundle = session / "x" / "AppTranslocation" / "1" / "Velkor Orvane.app" / "MacOS";
  fs::create_directories(bundle);
  fs::copy_file(kInvoke, bundle / "vk-invoke");
  const std::string call = R"({"id":1,"cmd":"install_health"})"
                           "\n";
  for (const auto& [program, translocated] : std::vector<std::pair<std::string, bool>>{
           {kInvoke, false}, {(bundle / "vk-invoke").string(), true}}) {
    Child run(program, {"--memory-credentials", "--app-data", (session / "app").string()},
              session.environment());
    ASSERT_EQ(run.out().next(), kInitialScript);
    ASSERT_EQ(run.out().next(), kLaunchScript);
    ASSERT_TRUE(run.write(call));
    run.close_stdin();
    EXPECT_EQ(next_line(run), std::string(R"({"id":1,"ok":{"translocated":)") +
                                  (translocated ? "true" : "false") + "}}")
        << program;
    EXPECT_EQ(run.exit_status(), 0);
  }
}

}  // namespace
