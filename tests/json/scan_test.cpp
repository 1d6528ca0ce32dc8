#include "json/scan.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/reader.hpp"

namespace vk::json {
namespace {

TEST(TopLevelMemberText, GivesTheValueExactlyAsWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {R"({"id":1})", "1"},
      {R"({ "id" : 1E2 , "x":0})", "1E2"},
      {R"({"id":-0})", "-0"},
      {R"({"id":18446744073709551616})", "18446744073709551616"},
      {R"({"a":{"id":2},"id":[1, {"id":3} ]})", R"([1, {"id":3} ])"},
      {R"({"\u0069d":"x\"y}"})", R"("x\"y}")"},
      {R"({"id":1,"id":"last"})", R"("last")"},
      {R"({"ids":1,"i":2})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"a":"\\","id":null})", "null"},
      {R"({"a":"\ud83d\ude00","id":true})", "true"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_json(c.text)) << c.text;  // the precondition
    auto found = top_level_member_text(c.text, "id");
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(std::string(*found), *c.id) << c.text;
    }
  }
}

}  // namespace
}  // namespace vk::json
