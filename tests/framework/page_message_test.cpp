// The WebKitGTK back end's reading of a page's call message.
#include "framework/gtk/page_message.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vk::framework {
namespace {

TEST(PageMessage, ReadsTheCommandAndItsArguments) {
  struct Case {
    std::string text;
    std::string command;
    std::string args;
  };
  const Case cases[] = {
      {R"({"cmd":"vk_paths","args":{"a":[1,1.0]}})", "vk_paths", R"({"a":[1,1.0]})"},
      {R"({"cmd":"vk_paths"})", "vk_paths", "{}"},
      {R"({"args":null,"cmd":"plugin:window|close","id":7})", "plugin:window|close", "null"},
      {R"({"cmd":"","args":"text"})", "", R"("text")"},
  };
  for (const Case& c : cases) {
    const auto read = read_page_message(c.text);
    ASSERT_TRUE(read) << c.text;
    EXPECT_EQ(read->command, c.command);
    EXPECT_EQ(read->args.dump(), nlohmann::json::parse(c.args).dump()) << c.text;
    EXPECT_TRUE(read->repeated_keys.empty()) << c.text;
  }
}

TEST(PageMessage, RefusesAnythingButAnObjectWithAStringCommand) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string texts[] = {"",
                               "null",
                               "[]",
                               R"("cmd")",
                               R"({"cmd":1})",
                               R"({"cmd":null})",
                               R"({"args":{}})",
                               R"({"cmd":"x")",
                               deep,
                               R"({"cmd":"x","args":)" + deep + "}"};
  for (const std::string& text : texts) {
    const auto read = read_page_message(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "invalid IPC message");
  }
}

// A strict record refuses a key given twice; the back end must say where the
// page's text gave one, as the other back ends do.
TEST(PageMessage, MarksKeysGivenTwiceInsideTheArguments) {
  const auto read = read_page_message(
      R"({"cmd":"c","cmd":"spatial_migration_begin","args":{"input":{"runId":"a","runId":"b"}}})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->command, "spatial_migration_begin");
  ASSERT_EQ(read->repeated_keys.size(), 1U);
  EXPECT_EQ(read->repeated_keys[0].pointer, "/input");
  EXPECT_EQ(read->repeated_keys[0].key, "runId");
  EXPECT_EQ(read->args["input"]["runId"], "b");
}

}  // namespace
}  // namespace vk::framework
