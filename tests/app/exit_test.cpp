// The end of a run is never held by work still waiting. vk-invoke runs the
// program's start routine; closing "main" while a sign-in waits for its
// redirect, while a credential call (of an unlock or of the key store) does
// not answer, or while an engine
// request waits for its answer ends the process well within the bound (the
// runtime used to wait 30 s per pool for such work), and the sign-in's port
// can be bound again at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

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

}  // namespace
