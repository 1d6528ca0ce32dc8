// vk-invoke on the desktop keyring (tests/support/keyring_session): the root
// key made by one run opens the repository in the next; a keyring that stops
// answering holds up neither the other commands nor the exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "../app/child.hpp"

#include "support/engine_scripts.hpp"
#include "support/keyring.hpp"
#include "support/temp_dir.hpp"

namespace {

using vk::testing::read_file;
using vk::testing::TempDir;
using vk::testing::write_file;

constexpr const char* kUnlock = R"({"id":1,"cmd":"spatial_project_unlock","window":"main"})";
constexpr const char* kCreate =
    R"({"id":2,"cmd":"spatial_project_create","window":"main","args":{"input":{)"
    R"("projectId":"plan-1","ownerId":"owner-a","organizationId":"org-1",)"
    R"("title":"Ground floor","propertyProgram":"residential","locale":"en-GB",)"
    R"("displayUnit":"metre","createdAt":"2024-03-01T10:00:00Z"}}})";
constexpr const char* kList =
    R"({"id":3,"cmd":"spatial_project_list","window":"main","args":{"ownerId":"owner-a"}})";

// What the main window is told before any answer: the setup hook's own
// engine-base script, then the first launch's base for generation 1.
const std::string kInitialScript =
    vk::testing::kSetupEngineScriptLine + "\n" + vk::testing::kLaunchEngineScriptLine + "\n";

struct Run {
  int status;
  // Standard output after the two engine-base script lines, which come first.
  std::string out;
};

// One vk-invoke process on the keyring; `environment` goes before it
// (for instance a bus address).
Run run_vk_invoke(const TempDir& dir, const std::string& environment, const std::string& input) {
  write_file(dir / "in.txt", input);
  const std::string command =
      environment + " '" + VK_BIN_DIR + "/vk-invoke' --serial --app-data '" +
      (dir / "app").string() + "' --documents '" + (dir / "Documents").string() + "' < '" +
      (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
  const int raw = std::system(command.c_str());
  std::string out = read_file(dir / "out.txt");
  EXPECT_EQ(out.rfind(kInitialScript, 0), 0U) << out;
  if (out.rfind(kInitialScript, 0) == 0) out.erase(0, kInitialScript.size());
  // Without an engine installed, every restart by the supervisor (about every
  // ten seconds) tells the main window again that no engine answers.
  const std::string restart = vk::testing::kLaunchEngineScriptLine + "\n";
  for (auto at = out.find(restart); at != std::string::npos; at = out.find(restart, at)) {
    out.erase(at, restart.size());
  }
  return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, std::move(out)};
}

// One vk-invoke process on the keyring, over the folders of `dir`, that reads
// its commands as the test writes them.
vk::testing::Child start_vk_invoke(const TempDir& dir) {
  return vk::testing::Child(
      std::string(VK_BIN_DIR) + "/vk-invoke",
      {"--app-data", (dir / "app").string(), "--documents", (dir / "Documents").string()}, {});
}

class VkInvokeOnKeyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(vk::testing::in_keyring_session()) << vk::testing::kNotInKeyringSession;
  }
};

TEST_F(VkInvokeOnKeyring, ASecondRunUnlocksTheRepositoryTheFirstMade) {
  TempDir dir;
  auto first = run_vk_invoke(dir, "", std::string(kUnlock) + "\n" + kCreate + "\n");
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.out.substr(0, first.out.find('\n')), R"({"id":1,"ok":{"state":"UNLOCKED"}})");
  ASSERT_NE(first.out.find(R"({"id":2,"ok":{"id":"plan-1")"), std::string::npos) << first.out;

  auto second = run_vk_invoke(dir, "", std::string(kUnlock) + "\n" + kList + "\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out.substr(0, second.out.find('\n')), R"({"id":1,"ok":{"state":"UNLOCKED"}})");
  EXPECT_NE(second.out.find(R"({"id":3,"ok":[{"id":"plan-1")"), std::string::npos) << second.out;
}

TEST_F(VkInvokeOnKeyring, AnUnreachableKeyringLeavesTheRepositoryLocked) {
  const std::string no_bus = "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus";
  const std::string locked =
      R"({"id":1,"error":{"code":"LOCKED","message":"spatial repository is locked"}})"
      "\n";
  // A fresh installation: the failure must not pass for "no key yet", which
  // would make a new key and a new database.
  TempDir fresh;
  auto on_fresh = run_vk_invoke(fresh, no_bus, std::string(kUnlock) + "\n");
  EXPECT_EQ(on_fresh.status, 0);
  EXPECT_EQ(on_fresh.out, locked);
  EXPECT_FALSE(std::filesystem::exists(fresh / "app" / "spatial" / "zudud-aziri.db"));

  // An existing one, whose key the keyring holds but cannot be reached.
  TempDir made;
  ASSERT_EQ(run_vk_invoke(made, "", std::string(kUnlock) + "\n").status, 0);
  auto on_made = run_vk_invoke(made, no_bus, std::string(kUnlock) + "\n");
  EXPECT_EQ(on_made.out, locked);
  auto back = run_vk_invoke(made, "", std::string(kUnlock) + "\n");
  EXPECT_EQ(back.out, R"({"id":1,"ok":{"state":"UNLOCKED"}})"
                      "\n");
}

TEST_F(VkInvokeOnKeyring, KeyStoreValuesOutliveTheRun) {
  TempDir dir;
  auto first = run_vk_invoke(
      dir, "",
      R"({"id":1,"cmd":"vk_store_set","args":{"key":"vk-astrologer-session","value":"s-1"}})"
      "\n"
      R"({"id":2,"cmd":"vk_secret_get_or_create"})"
      "\n");
  ASSERT_EQ(first.status, 0);
  ASSERT_EQ(first.out.rfind(R"({"id":1,"ok":true})"
                            "\n"
                            R"({"id":2,"ok":")",
                            0),
            0U)
      << first.out;
  const std::string secret_line = first.out.substr(first.out.find('\n') + 1);

  auto second =
      run_vk_invoke(dir, "",
                    R"({"id":1,"cmd":"vk_store_get","args":{"key":"vk-astrologer-session"}})"
                    "\n"
                    R"({"id":2,"cmd":"vk_secret_get_or_create"})"
                    "\n"
                    R"({"id":3,"cmd":"vk_store_delete","args":{"key":"vk-astrologer-session"}})"
                    "\n"
                    R"({"id":4,"cmd":"vk_store_get","args":{"key":"vk-astrologer-session"}})"
                    "\n");
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, R"({"id":1,"ok":"s-1"})"
                        "\n" +
                            secret_line +
                            R"({"id":3,"ok":true})"
                            "\n"
                            R"({"id":4,"ok":null})"
                            "\n");
}

// Resumes the keyring daemon however the test ends.
class StoppedKeyring {
 public:
  StoppedKeyring() : stopped_(::kill(vk::testing::keyring_daemon_pid(), SIGSTOP) == 0) {}
  ~StoppedKeyring() {
    if (stopped_) ::kill(vk::testing::keyring_daemon_pid(), SIGCONT);
  }
  StoppedKeyring(const StoppedKeyring&) = delete;
  StoppedKeyring& operator=(const StoppedKeyring&) = delete;
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  bool stopped_;
};

// The line of the answer with this id (`{"id":N,` begins it), skipping the
// lines before it; empty at the end of output.
std::string answer_to(vk::testing::Child& run, int id) {
  const std::string start = "{\"id\":" + std::to_string(id) + ",";
  for (;;) {
    const auto line = run.out().next();
    if (!line) return std::string();
    if (line->rfind(start, 0) == 0) return *line;
  }
}

// The text an answer line resolved with, or "" when it is not a text.
std::string text_of(const std::string& line) {
  const std::string ok = R"("ok":")";
  const auto at = line.find(ok);
  if (at == std::string::npos || line.size() < at + ok.size() + 2) return std::string();
  return line.substr(at + ok.size(), line.size() - at - ok.size() - 2);
}

// The keyring stops answering for several seconds (as a loaded machine, or a
// person at its unlock prompt, would make it) and then answers again: each
// key-store command waits for what the keyring did and answers that, the
// commands queued behind it in their turn, and a later read in the same run
// and a new run see the same. Meanwhile other commands are answered. The
// stall is well inside the keyring's own limits (25 s per D-Bus message, 60 s
// per operation), so a loaded machine cannot turn it into a failure.
TEST_F(VkInvokeOnKeyring, AfterAStallEveryAnswerIsWhatTheKeyringDid) {
  constexpr std::chrono::seconds kStall{6};
  TempDir dir;
  vk::testing::Child run = start_vk_invoke(dir);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.write(
      R"({"id":1,"cmd":"vk_store_set","args":{"key":"vk-astrologer-session","value":"s-0"}})"
      "\n"
      R"({"id":2,"cmd":"vk_secret_get_or_create"})"
      "\n"));
  ASSERT_EQ(answer_to(run, 1), R"({"id":1,"ok":true})");
  const std::string first_key = text_of(answer_to(run, 2));
  ASSERT_EQ(first_key.size(), 43U);
  // A value the next command moves in from the legacy file, mid-stall.
  const auto state_folder = dir / "Documents" / "Velkor Orvane" / ".state";
  std::filesystem::create_directories(state_folder);
  write_file(state_folder / "store.json", R"({"vk-orvane-ai":"from-file","keep":1})");

  std::string stalled_key;
  {
    StoppedKeyring keyring;
    ASSERT_TRUE(keyring.stopped());
    ASSERT_TRUE(run.write(
        R"({"id":3,"cmd":"vk_store_set","args":{"key":"vk-astrologer-session","value":"s-1"}})"
        "\n"
        R"({"id":4,"cmd":"vk_store_delete","args":{"key":"vk-client-data-key"}})"
        "\n"
        R"({"id":5,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"
        "\n"
        R"({"id":6,"cmd":"vk_secret_get_or_create"})"
        "\n"
        R"({"id":7,"cmd":"vk_install_id"})"
        "\n"));
    EXPECT_EQ(answer_to(run, 7).rfind(R"({"id":7,"ok":")", 0), 0U);
    std::this_thread::sleep_for(kStall);
  }
  EXPECT_EQ(answer_to(run, 3), R"({"id":3,"ok":true})");
  EXPECT_EQ(answer_to(run, 4), R"({"id":4,"ok":true})");
  EXPECT_EQ(answer_to(run, 5), R"({"id":5,"ok":"from-file"})");
  const std::string new_key = text_of(answer_to(run, 6));
  EXPECT_EQ(new_key.size(), 43U);
  EXPECT_NE(new_key, first_key);
  EXPECT_EQ(read_file(state_folder / "store.json"), "{\n  \"keep\": 1\n}");

  ASSERT_TRUE(run.write(R"({"id":8,"cmd":"vk_store_get","args":{"key":"vk-astrologer-session"}})"
                        "\n"
                        R"({"id":9,"cmd":"vk_store_get","args":{"key":"vk-client-data-key"}})"
                        "\n"));
  EXPECT_EQ(answer_to(run, 8), R"({"id":8,"ok":"s-1"})");
  EXPECT_EQ(text_of(answer_to(run, 9)), new_key);
  run.close_stdin();
  EXPECT_EQ(run.exit_status(), 0);

  auto later =
      run_vk_invoke(dir, "",
                    R"({"id":1,"cmd":"vk_store_get","args":{"key":"vk-astrologer-session"}})"
                    "\n"
                    R"({"id":2,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"
                    "\n"
                    R"({"id":3,"cmd":"vk_secret_get_or_create"})"
                    "\n");
  EXPECT_EQ(later.status, 0);
  EXPECT_EQ(later.out, R"({"id":1,"ok":"s-1"})"
                       "\n"
                       R"({"id":2,"ok":"from-file"})"
                       "\n"
                       R"({"id":3,"ok":")" +
                           new_key + "\"}\n");
}

// With the keyring daemon stopped (SIGSTOP: its calls are never answered), a
// key-store command waits while the other commands are answered meanwhile,
// and SIGTERM ends the process while the keyring is still stopped. The bound
// is generous for a loaded machine: the point is that the process ends at
// all while nothing answers.
TEST_F(VkInvokeOnKeyring, AStoppedKeyringHoldsNeitherOtherCommandsNorTheExit) {
  constexpr std::chrono::seconds kExitBound{20};
  TempDir dir;
  vk::testing::Child run = start_vk_invoke(dir);
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.write(R"({"id":1,"cmd":"vk_store_set","args":{"key":"vk-orvane-ai","value":"v"}})"
                        "\n"));
  ASSERT_EQ(answer_to(run, 1), R"({"id":1,"ok":true})");

  StoppedKeyring keyring;
  ASSERT_TRUE(keyring.stopped());
  ASSERT_TRUE(run.write(R"({"id":2,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"
                        "\n"
                        R"({"id":3,"cmd":"vk_install_id"})"
                        "\n"));
  EXPECT_EQ(answer_to(run, 3).rfind(R"({"id":3,"ok":")", 0), 0U);

  ASSERT_TRUE(run.write(R"({"id":4,"cmd":"vk_store_get","args":{"key":"vk-orvane-ai"}})"
                        "\n"));
  ASSERT_TRUE(run.signal(SIGTERM));
  EXPECT_EQ(run.exit_status(kExitBound), 0) << "the run did not end while the keyring was stopped";
}

// An unlock waits for the stopped keyring; SIGTERM asks for the exit, and
// the keyring answers at moments around the exit's wait for that work (about
// 1.5 s): before it, during it, after it gave up. The unlock's key derivation
// that follows the answer may then still run while the process ends, which
// must never end it by a signal.
TEST_F(VkInvokeOnKeyring, AnUnlockWhoseKeyringAnswersDuringTheExitNeverEndsBySignal) {
  constexpr std::chrono::seconds kExitBound{30};
  TempDir dir;
  // The key and the database exist: the unlock reads the key and opens.
  ASSERT_EQ(run_vk_invoke(dir, "", std::string(kUnlock) + "\n").status, 0);
  for (const int resume_ms : {300, 1200, 1400, 1500, 1550, 1600, 1700, 2500}) {
    SCOPED_TRACE(resume_ms);
    vk::testing::Child run = start_vk_invoke(dir);
    ASSERT_TRUE(run.started());
    // Up once the main window has been told its engine base.
    ASSERT_TRUE(run.out().next());
    {
      StoppedKeyring keyring;
      ASSERT_TRUE(keyring.stopped());
      ASSERT_TRUE(run.write(std::string(kUnlock) + "\n"));
      // Enough for the unlock to reach its keyring call on most runs; the
      // verdict holds wherever it is.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(run.signal(SIGTERM));
      std::this_thread::sleep_for(std::chrono::milliseconds(resume_ms));
    }
    EXPECT_EQ(run.exit_status(kExitBound), 0) << "ended by a signal or not within the bound";
  }
}

}  // namespace
