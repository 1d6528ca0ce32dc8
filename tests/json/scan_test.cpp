/*
 * Checks two functions that slice raw text out of a JSON document: top_level_member_text finds the
 * value of one key, top_level_members lists the members in order. Each test walks a table of
 * documents. It first asserts that read_json accepts the text, because the scanners count on valid
 * JSON, then compares the slices with the spelling in the source.
 */
#include "json/scan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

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
    // Must stay an ASSERT: once both sides agree, a found value guarantees that *c.id exists.
    ASSERT_EQ(found.has_value(), c.id.has_value()) << c.text;
    if (found) {
      EXPECT_EQ(std::string(*found), *c.id) << c.text;
    }
  }
}

TEST(TopLevelMembers, GivesEveryMemberAsWritten) {
  struct Case {
    std::string text;
    // key, key text, value text; in the order written.
    std::vector<std::array<std::string, 3>> members;
  };
  // Unlike the lookup by name, the list keeps duplicate keys.
  const Case cases[] = {
      {R"({})", {}},
      {" { } ", {}},
      {R"({"a":1})", {{"a", R"("a")", "1"}}},
      {"{ \"big\" :\n 18446744073709551617 ,\"e\":1E2}",
       {{"big", R"("big")", "18446744073709551617"}, {"e", R"("e")", "1E2"}}},
      {R"({"d":1,"d":[2, {"d":3} ],"d":"x\"}"})",
       {{"d", R"("d")", "1"}, {"d", R"("d")", R"([2, {"d":3} ])"}, {"d", R"("d")", R"("x\"}")"}}},
      {R"({"vk-\u006fk\/":-0,"\ud83d\ude00":null})",
       {{"vk-ok/", R"("vk-\u006fk\/")", "-0"}, {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")", "null"}}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(read_json(c.text)) << c.text;  // the precondition
    const auto members = top_level_members(c.text);
    ASSERT_EQ(members.size(), c.members.size()) << c.text;
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].key, c.members[i][0]) << c.text;
      EXPECT_EQ(members[i].key_text, c.members[i][1]) << c.text;
      EXPECT_EQ(members[i].value_text, c.members[i][2]) << c.text;
    }
  }
}

}  // namespace
}  // namespace vk::json
