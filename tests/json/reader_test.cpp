#include "json/reader.hpp"
#include "json/compact.hpp"

#include <optional>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vk::json {
namespace {

std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonReader, NumberForms) {
  struct Case {
    std::string text;
    NumberForm form;
  };
  const std::vector<Case> cases = {
      {"0", NumberForm::Unsigned},
      {"-0", NumberForm::Unsigned},
      {"18446744073709551615", NumberForm::Unsigned},
      {"18446744073709551616", NumberForm::Double},
      {"-1", NumberForm::Negative},
      {"-9223372036854775808", NumberForm::Negative},
      {"-9223372036854775809", NumberForm::Double},
      {"1.0", NumberForm::Double},
      {"1e2", NumberForm::Double},
      {"1E+0", NumberForm::Double},
      {"-0.0", NumberForm::Double},
  };
  for (const auto& c : cases) {
    const auto value = read_json(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    ASSERT_TRUE(value->is_number()) << c.text;
    EXPECT_EQ(number_form(*value), c.form) << c.text;
  }
  EXPECT_EQ(read_json("-0")->get<std::uint64_t>(), 0u);
  EXPECT_TRUE(read_json("-0")->is_number_unsigned());
  EXPECT_TRUE(std::signbit(read_json("-0.0")->get<double>()));
  EXPECT_EQ(read_json("18446744073709551615")->get<std::uint64_t>(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read_json("-9223372036854775808")->get<std::int64_t>(),
            std::numeric_limits<std::int64_t>::min());
}

TEST(JsonReader, RefusesWhatIsNotExactlyOneValue) {
  const std::vector<std::string> bad = {
      "",
      "   ",
      "01",
      "1.",
      ".5",
      "+1",
      "[1,]",
      R"({"a":1,})",
      R"({"a" 1})",
      "'a'",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "1 2",
      "{} x",
      "/*c*/1",
      "1 // c",
      // A byte order mark before "1", split so that the escape ends before it.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "\xEF\xBB\xBF"
      "1",
      "\"\\ud800\"",
      "\"\\udc00x\"",
      "\"\xFF\"",
      "\"\xC0\xAF\"",
      "\"a\tb\"",
      "\"\\x41\"",
      "tru",
      "\f1",
      // A NUL byte, which the underlying lexer takes for the end of input.
      std::string("[1]\0x", 5),
      std::string("[1]\0", 4),
      std::string("\"a\0b\"", 5),
      std::string("\0", 1),
  };
  for (const auto& text : bad) {
    const auto value = read_json(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error().kind, JsonErrorKind::Syntax) << text;
    EXPECT_FALSE(value.error().message.empty());
  }
  EXPECT_EQ(read_json(" \t\r\n[1] \n")->size(), 1u);
  EXPECT_EQ(read_json("\"\\ud83d\\ude00\"")->get<std::string>(), "\xF0\x9F\x98\x80");
}

// The tokenizer takes a NUL byte for the end of the input; the reader must not
// accept what precedes it as the whole text.
TEST(JsonReader, RefusesEveryNulByteOutsideAnEscape) {
  using namespace std::string_literals;
  const std::vector<std::string> bad = {
      "{\"a\":1}\0garbage"s, "{\"a\":1}\0"s,   "\0"s, "\0{}"s, "[1,\0 2]"s, "\"a\0b\""s, "1\0 "s,
      "{\"a\":1} \0 junk"s,  "\"\\u0000\"\0"s,
  };
  for (const auto& text : bad) {
    const auto value = read_json(text);
    ASSERT_FALSE(value.has_value()) << testing::PrintToString(text);
    EXPECT_EQ(value.error().kind, JsonErrorKind::Syntax);
    EXPECT_FALSE(parse_stored_json(text).has_value());
    EXPECT_FALSE(stored_json_compact_text(text).has_value());
  }
  // Escaped, it is an ordinary character of a string.
  EXPECT_EQ(read_json(R"("a\u0000b")")->get<std::string>(), "a\0b"s);
  EXPECT_EQ(stored_json_compact_text(R"(["\u0000"])"), std::optional<std::string>(R"(["\u0000"])"));
}

TEST(JsonReader, DepthLimit) {
  EXPECT_TRUE(read_json(nested_arrays(128)).has_value());
  const auto deep = read_json(nested_arrays(129));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().kind, JsonErrorKind::TooDeep);

  // Objects count like arrays, in any mix.
  std::string mixed;
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  mixed += "1";
  for (int i = 0; i < 64; ++i) mixed += "]}";
  EXPECT_TRUE(read_json(mixed).has_value());
  EXPECT_EQ(read_json("[" + mixed + "]").error().kind, JsonErrorKind::TooDeep);

  // A caller may ask for less, never for more.
  EXPECT_EQ(read_json(nested_arrays(3), {.max_depth = 2}).error().kind, JsonErrorKind::TooDeep);
  EXPECT_EQ(read_json(nested_arrays(129), {.max_depth = 1000}).error().kind,
            JsonErrorKind::TooDeep);
}

TEST(JsonReader, VeryDeepInputIsRefusedBeforeATreeIsBuilt) {
  constexpr std::size_t kLevels = 200000;
  EXPECT_EQ(read_json(std::string(kLevels, '[')).error().kind, JsonErrorKind::TooDeep);
  EXPECT_EQ(read_json(nested_arrays(kLevels)).error().kind, JsonErrorKind::TooDeep);
  std::string objects;
  for (std::size_t i = 0; i < kLevels; ++i) objects += "{\"k\":";
  EXPECT_EQ(read_json(objects).error().kind, JsonErrorKind::TooDeep);
  EXPECT_EQ(parse_stored_json(nested_arrays(kLevels)).error().kind, JsonErrorKind::TooDeep);
}

TEST(JsonReader, DuplicateKeys) {
  const std::string text = R"({"kind":"user","id":"a","kind":"migration"})";
  const auto lenient = read_json(text);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->size(), 2u);
  EXPECT_EQ((*lenient)["kind"], "migration");

  const auto strict = read_json(text, {.reject_duplicate_keys = true});
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind, JsonErrorKind::DuplicateKey);
  EXPECT_EQ(strict.error().message, "duplicate field `kind`");

  EXPECT_EQ(read_json(R"({"a":[{"x":1,"x":2}]})", {.reject_duplicate_keys = true}).error().kind,
            JsonErrorKind::DuplicateKey);
  // The same key in sibling objects is no duplicate.
  EXPECT_TRUE(read_json(R"([{"x":1},{"x":2}])", {.reject_duplicate_keys = true}).has_value());
}

TEST(JsonReader, DuplicateKeysRefusedInTheOutermostObjectOnly) {
  const ReadOptions top_only{.reject_duplicate_top_level_keys = true};
  const auto twice = read_json(R"({"id":"a","p":{},"id":"b"})", top_only);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, JsonErrorKind::DuplicateKey);
  EXPECT_EQ(twice.error().message, "duplicate field `id`");

  // Below the outermost object the later entry wins, at any depth.
  const auto nested = read_json(R"({"p":{"q":1,"r":{"q":2,"q":3},"q":4}})", top_only);
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ((*nested)["p"]["q"], 4u);
  EXPECT_EQ((*nested)["p"]["r"]["q"], 3u);
  // An outermost array has no outermost object: its objects keep the later entry.
  const auto in_array = read_json(R"([{"x":1,"x":2}])", top_only);
  ASSERT_TRUE(in_array.has_value());
  EXPECT_EQ((*in_array)[0]["x"], 2u);
  // A key that only repeats an inner key is no duplicate of the outer object.
  EXPECT_TRUE(read_json(R"({"q":{"q":1},"r":1})", top_only).has_value());
}

// Repeats are recorded, not refused: each object once, by its place, with the
// first key found repeated; the value keeps the later entry.
TEST(JsonReader, RecordsTheObjectsThatRepeatAKey) {
  RepeatedKeys marks;
  const auto value = read_json(
      R"({"args":{"input":{"runId":"a","x":[{"k":1},{"k":2,"k":3,"j":4,"j":5}],"runId":"b"},)"
      R"("a/b~":{"z":1,"z":2}},"id":1,"id":2})",
      {.repeated_keys = &marks});
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ((*value)["args"]["input"]["runId"], "b");
  EXPECT_EQ((*value)["args"]["input"]["x"][1]["k"], 3u);
  ASSERT_EQ(marks.size(), 4u);
  EXPECT_EQ(marks[0].pointer, "/args/input/x/1");
  EXPECT_EQ(marks[0].key, "k");
  EXPECT_EQ(marks[1].pointer, "/args/input");
  EXPECT_EQ(marks[1].key, "runId");
  EXPECT_EQ(marks[2].pointer, "/args/a~1b~0");
  EXPECT_EQ(marks[3].pointer, "");
  EXPECT_EQ(marks[3].key, "id");

  const RepeatedKeys below = repeated_keys_below(marks, "/args");
  ASSERT_EQ(below.size(), 3u);
  EXPECT_EQ(below[0].pointer, "/input/x/1");
  EXPECT_EQ(below[1].pointer, "/input");
  EXPECT_EQ(below[2].pointer, "/a~1b~0");
  // A sibling whose name only begins with the same letters is not below.
  EXPECT_TRUE(repeated_keys_below({{"/argsx", "k"}}, "/args").empty());
  EXPECT_EQ(repeated_keys_below({{"/args", "k"}}, "/args").front().pointer, "");

  RepeatedKeys none;
  ASSERT_TRUE(read_json(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", {.repeated_keys = &none}));
  EXPECT_TRUE(none.empty());
}

TEST(JsonReader, BuildsTheTree) {
  const auto value = read_json(R"({"b":[1,{"c":null}],"a":"t","e":{}})");
  ASSERT_TRUE(value.has_value());
  ASSERT_TRUE(value->is_object());
  EXPECT_EQ((*value)["a"], "t");
  EXPECT_TRUE((*value)["b"][1]["c"].is_null());
  EXPECT_TRUE((*value)["e"].is_object());
  EXPECT_TRUE(read_json("\"lone\"")->is_string());
}

// Read through once, a stored text gives exactly the compact text of the value
// it reads as; texts that are not in compact key order, or do not read, give
// none so that the caller takes the tree.
TEST(StoredJsonCompactText, MatchesTheTreeOrDeclines) {
  const std::string deep_ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  const std::string too_deep = "[" + deep_ok + "]";
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {" { \"a\" : [ 1 , -2 , 18446744073709551615, -9223372036854775808 ] } ", true},
      {R"([-0, 0.0, -0.0, 1.0, 1E2, 1e-7, 2.5e300, 0.1, 123456789012345678901234567890])", true},
      {R"(["\u00e9\n\t\"\\\/", "\ud83d\ude00", "\u0001"])", true},
      {R"({"":0,"A":1,"a":2,"\u00e9":3})", true},
      {R"({"a":{},"b":[],"c":[[],{}]})", true},
      {"\"text\"", true},
      {deep_ok, true},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a":2})", false},
      {too_deep, false},
      {"\xEF\xBB\xBF{}", false},
      {R"({"a":1} x)", false},
      {R"([1e400])", false},
      {"\"\xff\"", false},
      {"", false},
  };
  for (const auto& [text, compact] : cases) {
    const std::optional<std::string> written = stored_json_compact_text(text);
    EXPECT_EQ(written.has_value(), compact) << text;
    if (!written) continue;
    auto tree = parse_stored_json(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(*written, *to_compact_json(*tree)) << text;
  }
}

}  // namespace
}  // namespace vk::json
