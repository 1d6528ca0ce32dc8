// The end of a run is never held by work still waiting, and never crashes. vk-invoke runs the
// program's start routine; closing "main" while a sign-in waits for its
// redirect, while a credential call (of an unlock or of the key store) does
// not answer, or while an engine
// request waits for its answer ends the process well within the bound (the
// runtime used to wait 30 s per pool for such work), and the sign-in's port
// can be bound again at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "app/google_oauth.hpp"
#include "child.hpp"
#include "config/deployment.hpp"
#include "platform/tcp_listener.hpp"
#include "support/engine_scripts.hpp"
#include "support/fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::Child;
using vk::testing::TempDir;
using vk::testing::wait_until;

// Far below the 60 s the old exit took with one such wait, and generous for
// a loaded machine: what the exit does is killing the engine and ending
// within the runtime's shutdown bounds (twice kExitWorkBound).
constexpr std::chrono::seconds kExitBound{20};
// Node may take a while to start on a loaded machine.
constexpr std::chrono::seconds kEngineBound{120};

std::map<std::string, std::string> session(const TempDir& home) {
  return {{"HOME", home.path().string()},
          {"XDG_DATA_HOME", (home.path() / "data").string()},
          {"XDG_RUNTIME_DIR", home.path().string()},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
}

// Reads lines until one that `matches`; false at the end of output or a hang.
template <class Match>
bool read_until(Child& run, Match matches,
                std::chrono::milliseconds bound = vk::testing::kHangBound) {
  for (;;) {
    const auto line = run.out().next(bound);
    if (!line) return false;
    if (matches(*line)) return true;
  }
}

// True when the sign-in listener answers a request (one that is not the
// redirect, so the wait goes on).
bool sign_in_listening() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval timeout{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(vk::app::kOAuthPort);
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    const std::string_view request = "GET /probe HTTP/1.0\r\n\r\n";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    char reply[64];
    answered = ::recv(fd, reply, sizeof reply, 0) > 0;
  }
  ::close(fd);
  return answered;
}

TEST(ExitNeverWaits, ClosingMainDuringASignInEndsItAndFreesThePort) {
  TempDir home;
  Child run(std::string(VK_BIN_DIR) + "/vk-invoke",
            {"--memory-credentials", "--no-open", "--app-data", (home.path() / "app").string()},
            session(home));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.write(R"({"id":1,"cmd":"google_oauth","args":{"apiBase":")" +
                        std::string(vk::deployment::kApiOrigin) + "\"}}\n"));
  ASSERT_TRUE(wait_until(sign_in_listening)) << "the sign-in never listened";
  ASSERT_TRUE(run.write(R"({"close":"main"})"
                        "\n"));
  EXPECT_EQ(run.exit_status(kExitBound), 0) << "the run did not end within the bound";
  const std::string cancelled =
      R"({"id":1,"error":")" + std::string(vk::app::kOAuthCancelled) + "\"}";
  EXPECT_TRUE(read_until(run, [&](const std::string& line) { return line == cancelled; }));
  auto again = vk::platform::TcpListener::bind(vk::app::kOAuthHost, vk::app::kOAuthPort, 1);
  EXPECT_TRUE(again.has_value()) << again.error();
}

TEST(ExitNeverWaits, ClosingMainDuringACredentialCallThatNeverAnswersEndsIt) {
  TempDir home;
  Child run(std::string(VK_BIN_DIR) + "/vk-invoke",
            {"--stalled-credentials", "--app-data", (home.path() / "app").string()}, session(home));
  ASSERT_TRUE(run.started());
  // The unlock's first step reads the root key from the credential store.
  ASSERT_TRUE(run.write(R"({"id":1,"cmd":"spatial_project_unlock","window":"main"})"
                        "\n"));
  ASSERT_TRUE(run.write(R"({"close":"main"})"
                        "\n"));
  EXPECT_EQ(run.exit_status(kExitBound), 0) << "the run did not end within the bound";
}

// The key store's commands wait for the credential store off the main
// thread: while one waits, other commands are answered, and the exit does not
// wait for it. The key-store commands queued behind it are answered at the
// exit with their failure values (they never ran).
TEST(ExitNeverWaits, AKeyStoreCallThatNeverAnswersHoldsNeitherOtherCommandsNorTheExit) {
  TempDir home;
  Child run(std::string(VK_BIN_DIR) + "/vk-invoke",
            {"--stalled-credentials", "--app-data", (home.path() / "app").string(), "--documents",
             (home.path() / "Documents").string()},
            session(home));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.write(R"({"id":1,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"
                        "\n"
                        R"({"id":2,"cmd":"vk_secret_get_or_create"})"
                        "\n"
                        R"({"id":3,"cmd":"vk_install_id"})"
                        "\n"));
  EXPECT_TRUE(read_until(run, [](const std::string& line) {
    return line.rfind(R"({"id":3,"ok":")", 0) == 0;
  })) << "a command was held up behind the key store";
  ASSERT_TRUE(run.write(R"({"id":4,"cmd":"vk_store_set","args":{"key":"vk-orvane-ai","value":"v"}})"
                        "\n"
                        R"({"close":"main"})"
                        "\n"));
  EXPECT_EQ(run.exit_status(kExitBound), 0) << "the run did not end within the bound";
  const auto rest = run.out().rest();
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find(R"({"id":2,"ok":null})"), std::string::npos) << *rest;
  EXPECT_NE(rest->find(R"({"id":4,"ok":false})"), std::string::npos) << *rest;
  EXPECT_EQ(rest->find(R"({"id":1,)"), std::string::npos) << *rest;
}

TEST(ExitNeverWaits, ClosingMainDuringAnEngineRequestEndsIt) {
  vk::testing::FakeEngineInstall install;
  fs::copy_file(fs::path(VK_BIN_DIR) / "vk-invoke", install.root() / "vk-invoke");
  // The answer waits for a file nobody makes.
  install.write_control(R"({"post":{"mode":"answer","holdFile":")" +
                        (install.root() / "never").string() + "\"}}");
  TempDir home;
  Child run((install.root() / "vk-invoke").string(),
            {"--memory-credentials", "--app-data", (home.path() / "app").string()}, session(home));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(read_until(
      run,
      [](const std::string& line) { return line.find("https://127.0.0.1:") != std::string::npos; },
      kEngineBound))
      << "the engine published no port";
  ASSERT_TRUE(
      run.write(R"({"id":1,"cmd":"engine_post","args":{"endpoint":"/api/chart","body":{"a":1}}})"
                "\n"));
  // The fake logs a request before it answers (here: never).
  const auto request_logged = [&install] {
    for (const auto& entry : fs::directory_iterator(install.engine_folder())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("fake-engine.", 0) != 0 || entry.path().extension() != ".log") continue;
      std::ifstream log(entry.path());
      const std::string text((std::istreambuf_iterator<char>(log)), {});
      if (text.find("/api/chart") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until(request_logged, kEngineBound)) << "the request never reached the engine";
  ASSERT_TRUE(run.write(R"({"close":"main"})"
                        "\n"));
  EXPECT_EQ(run.exit_status(kExitBound), 0) << "the run did not end within the bound";
}

// An unlock, then a burst of creates, each of a project of its own, written
// from a thread of its own so that the test reads the answers meanwhile (the
// pipes would otherwise fill both ways); `then` is written last.
class CreateBurst {
 public:
  CreateBurst(Child& run, int creates, std::string then)
      : ignore_broken_pipe_((::signal(SIGPIPE, SIG_IGN), true)),
        writer_([&run, creates, then = std::move(then)] {
          std::string text = R"({"id":0,"cmd":"spatial_project_unlock","window":"main"})"
                             "\n";
          for (int id = 1; id <= creates; ++id) text += create_line(id);
          text += then;
          (void)run.write(text);
        }) {}
  ~CreateBurst() { writer_.join(); }
  CreateBurst(const CreateBurst&) = delete;
  CreateBurst& operator=(const CreateBurst&) = delete;

  static std::string create_line(int id) {
    const std::string project = "plan-" + std::to_string(id);
    return R"({"id":)" + std::to_string(id) +
           R"(,"cmd":"spatial_project_create","window":"main","args":{"input":{"projectId":")" +
           project +
           R"(","ownerId":"owner-a","title":"Floor","propertyProgram":"residential",)"
           R"("locale":"en-GB","displayUnit":"metre","createdAt":"2024-03-01T10:00:00Z"}}})"
           "\n";
  }

 private:
  // A run that ended early fails the test, never kills it.
  bool ignore_broken_pipe_;
  std::thread writer_;
};

// The threads of a running process, from its status file; 0 once it is gone.
std::size_t threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

constexpr int kBurst = 3000;
// The program's own threads (main, signal watcher, input reader, engine
// supervision, the store's pool) and the spatial queue's runners, with room
// to spare; the burst once held one blocked worker per create.
constexpr std::size_t kThreadCeiling = 40;

// The burst closed in on by the exit: the creates still queued answer LOCKED
// and never begin, those running end or are left behind, and the process
// ends with status 0, never by a signal, however far the burst had got.
TEST(ExitNeverWaits, ClosingMainBehindABurstOfCreatesEndsWithStatusZero) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    TempDir home;
    Child run(std::string(VK_BIN_DIR) + "/vk-invoke",
              {"--memory-credentials", "--app-data", (home.path() / "app").string()},
              session(home));
    ASSERT_TRUE(run.started());
    {
      const CreateBurst burst(run, kBurst,
                              R"({"close":"main"})"
                              "\n");
      const auto rest = run.out().rest();
      ASSERT_TRUE(rest) << "the run did not end";
      for (std::size_t at = rest->find(R"("error")"); at != std::string::npos;
           at = rest->find(R"("error")", at + 1)) {
        const auto end = rest->find('\n', at);
        EXPECT_NE(rest->substr(at, end - at).find(R"("code":"LOCKED")"), std::string::npos)
            << rest->substr(at, end - at);
      }
    }
    EXPECT_EQ(run.exit_status(kExitBound), 0) << "ended by a signal or not within the bound";
  }
}

// The creates wait for the store in the spatial queue, not one blocked
// thread each: the process never holds more than a small fixed number of
// threads while the burst runs, and every create is answered.
TEST(ExitNeverWaits, ABurstOfCreatesHoldsASmallFixedNumberOfThreads) {
  TempDir home;
  Child run(std::string(VK_BIN_DIR) + "/vk-invoke",
            {"--memory-credentials", "--app-data", (home.path() / "app").string()}, session(home));
  ASSERT_TRUE(run.started());
  std::size_t most = 0;
  int created = 0;
  {
    const CreateBurst burst(run, kBurst, "");
    while (created < kBurst) {
      const auto line = run.out().next();
      ASSERT_TRUE(line) << "answers stopped after " << created << " creates";
      most = std::max(most, threads_of(run.pid()));
      if (line->find(R"(,"ok":{"id":"plan-)") != std::string::npos) ++created;
      ASSERT_EQ(line->find(R"("error")"), std::string::npos) << *line;
    }
  }
  EXPECT_LE(most, kThreadCeiling);
  ASSERT_TRUE(run.write(R"({"close":"main"})"
                        "\n"));
  EXPECT_EQ(run.exit_status(kExitBound), 0);
}

}  // namespace
