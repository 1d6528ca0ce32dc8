// Drives the vk-invoke executable as a child process, as a script would.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/temp_dir.hpp"

namespace {

using vk::testing::read_file;
using vk::testing::TempDir;
using vk::testing::write_file;

struct Run {
  int status;
  std::string out;
  std::string err;
};

Run run_vk_invoke(const TempDir& dir, const std::string& options, const std::string& input) {
  write_file(dir / "in.txt", input);
  const std::string command = std::string("'") + VK_BIN_DIR + "/vk-invoke' " + options + " < '" +
                              (dir / "in.txt").string() + "' > '" + (dir / "out.txt").string() +
                              "' 2> '" + (dir / "err.txt").string() + "'";
  const int raw = std::system(command.c_str());
  return Run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, read_file(dir / "out.txt"),
             read_file(dir / "err.txt")};
}

TEST(VkInvoke, AnswersStatusOnAFreshApplicationDataFolder) {
  TempDir dir;
  auto run = run_vk_invoke(dir, "--app-data '" + (dir / "app").string() + "'",
                           R"({"id":1,"cmd":"spatial_repository_status","window":"main"})"
                           "\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "{\"id\":1,\"ok\":{\"state\":\"LOCKED\"}}\n");
}

TEST(VkInvoke, SerialAnswersInInputOrderAndBadLinesDoNotStopIt) {
  TempDir dir;
  const std::string input =
      R"({"id":{"z":1,"a":[1.50]},"cmd":"spatial_repository_status","window":"call-1"})"
      "\n"
      "not json\n"
      R"({"id":"x","cmd":"spatial_repository_status"})"
      "\n"
      R"({"id":3,"cmd":"Spatial_repository_status","window":"main"})"
      "\n"
      R"({"id":4,"cmd":"spatial_repository_status","window":"main","args":[]})"
      "\n"
      R"({"cmd":"spatial_repository_status","window":"main"})";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  const std::string bad =
      R"({"id":null,"error":"invocation must be a JSON object with a string \"cmd\", an optional )"
      R"(object \"args\" and an optional string \"window\""})"
      "\n";
  EXPECT_EQ(
      run.out,
      R"({"id":{"z":1,"a":[1.5]},"error":{"code":"LOCKED","message":"spatial repository is locked"}})"
      "\n" +
          bad +
          R"({"id":"x","error":"current webview is not a WebviewWindow"})"
          "\n"
          R"({"id":3,"error":"Command Spatial_repository_status not found"})"
          "\n" +
          bad + R"({"id":null,"ok":{"state":"LOCKED"}})" + "\n");
}

TEST(VkInvoke, LinesNestedBeyondTheReadersLimitAreBadLines) {
  TempDir dir;
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // The invocation object is the first level.
  const std::string input =
      R"({"id":)" + nested(127) + R"(,"cmd":"spatial_repository_status","window":"main"})" + "\n" +
      R"({"id":2,"cmd":"spatial_repository_status","window":"main","x":)" + nested(128) + "}\n";
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find(R"({"id":)" + nested(127) + R"(,"ok":{"state":"LOCKED"}})" + "\n"), 0U)
      << run.out.substr(0, 300);
  EXPECT_NE(run.out.find(R"({"id":null,"error":"invocation must be)"), std::string::npos);
  EXPECT_EQ(run.out.find(R"({"id":2)"), std::string::npos);
}

// A NUL byte ends nothing: what follows it is part of the line, and a line
// with anything after its invocation is a bad line.
TEST(VkInvoke, ALineWithANulByteIsABadLine) {
  TempDir dir;
  using namespace std::string_literals;
  const std::string input =
      "{\"id\":1,\"cmd\":\"spatial_repository_status\",\"window\":\"main\"}\0garbage\n"s
      "{\"id\":2,\"cmd\":\"spatial_repository_status\",\"window\":\"main\"}\n"s;
  auto run = run_vk_invoke(dir, "--serial --app-data '" + (dir / "app").string() + "'", input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find(R"({"id":null,"error":"invocation must be)"), 0U) << run.out;
  EXPECT_EQ(run.out.find(R"({"id":1)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(R"({"id":2,"ok":{"state":"LOCKED"}})"), std::string::npos) << run.out;
}

TEST(VkInvoke, SetupFailureEndsTheRun) {
  TempDir dir;
  write_file(dir / "app", "a file where the folder belongs");
  auto failed = run_vk_invoke(dir, "--app-data '" + (dir / "app").string() + "'", "");
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.err.find("spatial repository initialization failed"), std::string::npos);
  auto no_folder = run_vk_invoke(dir, "", "");
  EXPECT_EQ(no_folder.status, 1);
  EXPECT_NE(no_folder.err.find("spatial repository app-data path unavailable"), std::string::npos);
  EXPECT_EQ(run_vk_invoke(dir, "--bogus", "").status, 2);
}

}  // namespace
