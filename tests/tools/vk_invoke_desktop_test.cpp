// The document, key-store and install-identity commands through vk-invoke,
// on a temporary Documents folder and application-data folder, with a stand-in
// for xdg-open on PATH that records the folder it was given.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using vk::testing::read_file;
using vk::testing::TempDir;
using vk::testing::write_file;

// The answer lines of a serial run (events and scripts left out), by id.
std::vector<nlohmann::json> answers(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    // Parsing throws on a line that is not JSON, an empty one included, so stray text on standard
    // output fails the calling test instead of being skipped.
    auto value = nlohmann::json::parse(line);
    // Refused commands carry an "id" too, so errors are kept next to successes. The order of
    // printing is kept, and both tests below compare by position.
    if (value.contains("id")) lines.push_back(std::move(value));
  }
  return lines;
}

// One command as one line of input. dump() without an indent writes no line breaks and escapes
// those inside values, so a value cannot split the command in two. Commands come from the main
// window unless a test names another.
std::string call(int id, const std::string& command, const nlohmann::json& args,
                 const std::string& window = "main") {
  return nlohmann::json({{"id", id}, {"cmd", command}, {"args", args}, {"window", window}}).dump() +
         "\n";
}

TEST(VkInvokeDesktop, EveryDocumentKeyStoreAndIdentityCommandAnswers) {
  TempDir dir;
  const fs::path documents = dir / "Documents";
  const fs::path root = documents / "Velkor Orvane";
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  // The folder is written to a ".part" file and then renamed within the same directory, so
  // "opened" appears only with its full text. The polling loop at the end relies on this: it reads
  // the file as soon as it exists.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + (dir / "opened").string() +
                                   ".part' && mv '" + (dir / "opened").string() + ".part' '" +
                                   (dir / "opened").string() + "'\n");
  // The shebang script must be executable to be run as a command found on PATH.
  ASSERT_EQ(::chmod((bin / "xdg-open").c_str(), 0755), 0);

  // "b" stands before "a" on purpose. The chart list must give this text back unchanged, while the
  // roster list gives a rebuilt one with sorted keys and "rosterStub" added, so the two answers
  // cannot be mixed up.
  const std::string chart = R"({"input":{"schemaVersion":1},"meta":{"b":1,"a":2}})";
  std::string input;
  input += call(1, "vk_paths", nlohmann::json::object());
  // The name tries to climb out of the folder and the call comes from a window other than "main".
  // The save still succeeds, as "_Asha.json" inside Charts.
  input += call(2, "save_chart_file", {{"name", "../Asha"}, {"json", chart}}, "call-1");
  input += call(3, "list_chart_files", nlohmann::json::object());
  input += call(4, "list_chart_roster_files", nlohmann::json::object());
  input += call(5, "delete_chart_file", {{"name", "Asha"}});
  input += call(6, "save_session_file", {{"name", "s"}, {"json", "session"}});
  input += call(7, "list_session_files", nlohmann::json::object());
  input += call(8, "delete_session_file", {{"name", "s"}});
  input += call(9, "open_vk_folder", {{"sub", "sessions"}});
  input += call(10, "vk_store_set", {{"key", "vk-orvane-ai"}, {"value", "v"}});
  input += call(11, "vk_store_get", {{"key", "vk-orvane-ai"}});
  // This key is refused by name, which gives the run its one error answer.
  input += call(12, "vk_store_delete", {{"key", "nope"}});
  input += call(13, "vk_secret_get_or_create", nlohmann::json::object());
  input += call(14, "vk_install_id", nlohmann::json::object());
  write_file(dir / "in.txt", input);
  const std::string command = "PATH='" + bin.string() + "':\"$PATH\" '" + VK_BIN_DIR +
                              "/vk-invoke' --serial --memory-credentials --app-data '" +
                              (dir / "app").string() + "' --documents '" + documents.string() +
                              "' < '" + (dir / "in.txt").string() + "' > '" +
                              (dir / "out.txt").string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = answers(read_file(dir / "out.txt"));
  ASSERT_EQ(lines.size(), 14U) << read_file(dir / "out.txt");
  // Ids start at 1 and a serial run answers in the order sent, so id 12 is at index 11. An error
  // answer has no "ok" and gives "<error>", which fails the comparison rather than throwing.
  const auto ok = [&](int id) {
    return lines.at(static_cast<std::size_t>(id - 1)).value("ok", nlohmann::json("<error>"));
  };

  EXPECT_EQ(ok(1), nlohmann::json({{"root", root.string()},
                                   {"charts", (root / "Charts").string()},
                                   {"reports", (root / "Reports").string()}}));
  EXPECT_EQ(ok(2), (root / "Charts" / "_Asha.json").string());
  EXPECT_EQ(ok(3), nlohmann::json::array({chart}));
  EXPECT_EQ(ok(4),
            nlohmann::json::array(
                {R"({"input":{"schemaVersion":1},"meta":{"a":2,"b":1},"rosterStub":true})"}));
  EXPECT_EQ(ok(5), false);  // "Asha" is not "_Asha"
  EXPECT_EQ(ok(6), (root / "ClientSessions" / "s.json").string());
  EXPECT_EQ(ok(7), nlohmann::json::array({"session"}));
  EXPECT_EQ(ok(8), true);
  EXPECT_EQ(ok(9), true);
  EXPECT_EQ(ok(10), true);
  EXPECT_EQ(ok(11), "v");
  EXPECT_EQ(lines.at(11).value("error", nlohmann::json()), "Secure storage key is not allowed");
  // Checked first because get<std::string>() throws on a value that is not a string.
  ASSERT_TRUE(ok(13).is_string());
  EXPECT_EQ(ok(13).get<std::string>().size(), 43U);
  ASSERT_TRUE(ok(14).is_string());
  // The identity is also kept in the application-data folder, followed by a newline that the
  // answer leaves out.
  EXPECT_EQ(read_file(dir / "app" / "install-id"), ok(14).get<std::string>() + "\n");

  // The stand-in runs on its own; wait for it (bounded only against a hang).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / "opened") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(read_file(dir / "opened"), (root / "ClientSessions").string());
}

// Key-store commands sent without waiting for their answers run one at a
// time in the order sent: each get sees the set just before it, and the
// answers come in that order.
TEST(VkInvokeDesktop, KeyStoreCommandsRunInTheOrderSent) {
  TempDir dir;
  constexpr int kRounds = 40;
  std::string input;
  int id = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new value each round: a get that ran too early or too late would return another round's
    // value and show up.
    const std::string value = "v" + std::to_string(round);
    input += call(++id, "vk_store_set", {{"key", "vk-orvane-ai"}, {"value", value}});
    input += call(++id, "vk_store_get", {{"key", "vk-orvane-ai"}});
  }
  input += call(++id, "vk_store_delete", {{"key", "vk-orvane-ai"}});
  input += call(++id, "vk_store_get", {{"key", "vk-orvane-ai"}});
  write_file(dir / "in.txt", input);
  // Run without --serial, unlike the test above, so the order checked here is the key store's own.
  const std::string command =
      std::string("'") + VK_BIN_DIR + "/vk-invoke' --memory-credentials --app-data '" +
      (dir / "app").string() + "' --documents '" + (dir / "Documents").string() + "' < '" +
      (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const auto lines = answers(read_file(dir / "out.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(id)) << read_file(dir / "out.txt");
  std::vector<nlohmann::json> expected;
  for (int round = 0; round < kRounds; ++round) {
    // Round 3, for example, has ids 7 and 8, and its get must answer "v3".
    expected.push_back({{"id", 2 * round + 1}, {"ok", true}});
    expected.push_back({{"id", 2 * round + 2}, {"ok", "v" + std::to_string(round)}});
  }
  // After 40 rounds the delete has id 81 and the last get id 82. A deleted key reads as null, not
  // as an error.
  expected.push_back({{"id", id - 1}, {"ok", true}});
  expected.push_back({{"id", id}, {"ok", nullptr}});
  EXPECT_EQ(lines, expected);
}

}  // namespace
