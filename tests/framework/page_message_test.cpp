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
      // A surrogate pair, and an escaped reverse solidus before "u".
      {R"({"cmd":"c","args":{"t":"\ud83d\uDE00","u":"\\ud800"}})", "c",
       R"({"t":"\ud83d\ude00","u":"\\ud800"})"},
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

// A page's string may hold a lone surrogate; the page must learn which of its
// arguments was refused, not that its message was no call at all.
TEST(PageMessage, NamesTheArgumentHoldingALoneSurrogate) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::string cause = ": invalid value: lone surrogate ";
  const std::string expected = ", expected a string of valid UTF-16";
  const Case cases[] = {
      {R"({"cmd":"save","args":{"name":"ok","text":"a\ud800b"}})",
       "invalid args `text` for command `save`" + cause + "\\ud800" + expected},
      {R"({"cmd":"plugin:path|join","args":{"paths":["\ud800"]}})",
       "invalid args `paths` for command `join`" + cause + "\\ud800" + expected},
      // Nested, a low one alone, and "args" before "cmd".
      {R"({"args":{"n":1,"input":{"list":["x","\uDC00"]}},"cmd":"c"})",
       "invalid args `input` for command `c`" + cause + "\\udc00" + expected},
      // A high one followed by another high one; the first named.
      {R"({"cmd":"c","args":{"a":"\ud83d\ud83d","b":"\ud800"}})",
       "invalid args `a` for command `c`" + cause + "\\ud83d" + expected},
      // At the end of a string, before an escaped quotation mark.
      {R"({"cmd":"c","args":{"a":"\"","b":["\udbff\""]}})",
       "invalid args `b` for command `c`" + cause + "\\udbff" + expected},
      // In the key: the name as the page wrote it, the surrogate escaped, the
      // rest read.
      {R"({"cmd":"c","args":{"k\ud800":true}})",
       "invalid args `k\\ud800` for command `c`" + cause + "\\ud800" + expected},
      {R"({"cmd":"c","args":{"\u00e9\uDC01\ud83d\ude00\"":[1]}})",
       "invalid args `\u00e9\\uDC01\U0001F600\"` for command `c`" + cause + "\\udc01" + expected},
  };
  for (const Case& c : cases) {
    const auto read = read_page_message(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error(), c.error) << c.text;
  }
}

TEST(PageMessage, ALoneSurrogateOutsideTheArgumentsIsNoCall) {
  const std::string texts[] = {
      R"({"cmd":"\ud800","args":{}})",
      R"({"cmd":"c","id":"\ud800","args":{}})",
      R"({"cmd":"c","args":{"a":"\ud800"},"id":"\udc00"})",
      R"({"args":{"a":"\ud800"}})",
      R"({"cmd":1,"args":{"a":"\ud800"}})",
      R"({"cmd":"c","args":"\ud800"})",
      R"({"cmd":"c","args":["\ud800"]})",
      R"({"cmd":"c","args":{"a":"\ud800"})",
      R"({"cmd":"c","args":{"a":"\ud800","b":tru}})",
      R"(["\ud800"])",
  };
  for (const std::string& text : texts) {
    const auto read = read_page_message(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error(), "invalid IPC message") << text;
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
