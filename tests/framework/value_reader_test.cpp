/*
 * Drives read_record and take_record over one sample struct and compares the values read and the
 * exact failure texts. The struct is described by two field tables in opposite orders, and the
 * placement and failure tests run both, so any effect of table order shows up as a difference
 * between them. A record may arrive as an object, matched by key, or as an array, matched by
 * position. Later tests derive tables with other options from the forward one, and set reading,
 * which leaves its input as it was, against taking, which moves JSON values out of it.
 */
#include "framework/value_reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vk::framework {
namespace {

using nlohmann::json;

struct Part {
  std::string name;
  std::int64_t count = 0;
};

struct Sample {
  std::string text;
  std::int64_t number = 0;
  std::optional<std::string> note;
  json value;
  std::vector<Part> parts;
};

// Must be a compile-time constant and stand before the Sample tables, because they pass it to
// read_nested_list as a template argument.
constexpr auto kPartSpec = record_spec("Part", field<&Part::name, read_text_value>("name"),
                                       field<&Part::count, read_i64_value>("count"));

// The same record under two tables that list its fields in opposite orders.
constexpr auto kForward =
    record_spec("Sample", field<&Sample::text, read_text_value>("text"),
                field<&Sample::number, read_i64_value>("number"),
                field<&Sample::note, read_optional_text_value>("note", Presence::Optional),
                field<&Sample::value, read_any_value>("value"),
                field<&Sample::parts, read_nested_list<kPartSpec>>("parts"));
// Keys and readers are those of kForward; only the positions differ. In array form element 0 is
// therefore the parts list and element 4 the text.
constexpr auto kBackward =
    record_spec("Sample", field<&Sample::parts, read_nested_list<kPartSpec>>("parts"),
                field<&Sample::value, read_any_value>("value"),
                field<&Sample::note, read_optional_text_value>("note", Presence::Optional),
                field<&Sample::number, read_i64_value>("number"),
                field<&Sample::text, read_text_value>("text"));

// A failed ASSERT returns from this helper only, so the calling test still goes on to its next
// input form. The size assertion has to precede the parts[1] accesses, which would otherwise run
// past a short list.
void expect_sample(const ReadResult<Sample>& read, const char* what) {
  ASSERT_TRUE(read) << what << ": " << read.error();
  EXPECT_EQ(read->text, "t") << what;
  EXPECT_EQ(read->number, 7) << what;
  EXPECT_EQ(read->note, std::optional<std::string>("n")) << what;
  EXPECT_EQ(read->value, json({{"k", 1.5}})) << what;
  ASSERT_EQ(read->parts.size(), 2U) << what;
  EXPECT_EQ(read->parts[1].name, "q") << what;
  EXPECT_EQ(read->parts[1].count, 2) << what;
}

TEST(RecordTables, EachKeyAndArrayPositionLandsInTheMemberItsEntryNames) {
  // One part is written as an array and the other as an object, so a single list exercises both
  // forms of a nested record.
  const json parts = json::array({json::array({"p", 1}), json{{"count", 2}, {"name", "q"}}});
  const json object = {
      {"text", "t"}, {"number", 7}, {"note", "n"}, {"value", {{"k", 1.5}}}, {"parts", parts}};
  expect_sample(read_record(object, kForward), "object, forward table");
  expect_sample(read_record(object, kBackward), "object, backward table");
  expect_sample(read_record(json::array({"t", 7, "n", {{"k", 1.5}}, parts}), kForward),
                "array in forward order");
  expect_sample(read_record(json::array({parts, {{"k", 1.5}}, "n", 7, "t"}), kBackward),
                "array in backward order");
}

// Unknown and missing keys are worded from the table, so one input can give two texts. For an
// empty object the first required entry is named: text going forward, parts going backward. In
// array form position decides: a lone "t" fills the forward text entry and then fails on length 1,
// while the backward table hands it to the parts reader, which wants a sequence. The six-element
// array fails likewise going backward, so an unreadable element is reported ahead of an excess
// length.
TEST(RecordTables, FailureTextsFollowTheTableOrder) {
  struct Case {
    const char* what;
    json input;
    std::string forward;
    std::string backward;
  };
  // An explicit empty array is needed, since empty braces would make a JSON null.
  const json parts = json::array();
  const std::vector<Case> cases = {
      {"unknown key",
       {{"text", "t"}, {"number", 1}, {"value", 1}, {"parts", parts}, {"zz", 1}},
       "unknown field `zz`, expected one of `text`, `number`, `note`, `value`, `parts`",
       "unknown field `zz`, expected one of `parts`, `value`, `note`, `number`, `text`"},
      {"two required keys missing",
       {{"number", 1}, {"value", 1}, {"parts", parts}},
       "missing field `text`",
       "missing field `text`"},
      {"all missing", json::object(), "missing field `text`", "missing field `parts`"},
      {"short array", json::array({"t"}),
       "invalid length 1, expected struct Sample with 5 elements",
       "invalid type: string \"t\", expected a sequence"},
      {"long array", json::array({"t", 1, nullptr, 1, parts, 0}),
       "invalid length 6, expected fewer elements in array",
       "invalid type: string \"t\", expected a sequence"},
      {"not a record", json(true), "invalid type: boolean `true`, expected struct Sample",
       "invalid type: boolean `true`, expected struct Sample"},
      {"nested record",
       {{"text", "t"}, {"number", 1}, {"value", 1}, {"parts", {{1, 2}}}},
       "invalid type: integer `1`, expected a string",
       "invalid type: integer `1`, expected a string"},
      {"nested unknown key",
       {{"text", "t"}, {"number", 1}, {"value", 1}, {"parts", {{{"x", 1}}}}},
       "unknown field `x`, expected `name` or `count`",
       "unknown field `x`, expected `name` or `count`"},
  };
  for (const auto& c : cases) {
    const auto forward = read_record(c.input, kForward);
    const auto backward = read_record(c.input, kBackward);
    // A successful read becomes the marker <read>, so an input accepted by mistake fails the
    // comparison, and error() is asked only of a failed read.
    EXPECT_EQ(forward ? std::string("<read>") : forward.error(), c.forward) << c.what;
    EXPECT_EQ(backward ? std::string("<read>") : backward.error(), c.backward) << c.what;
  }
}

// By default an object is walked in its own key order, which nlohmann::json keeps sorted, and
// missing fields are reported after that walk. In table order the entries are visited as listed,
// so a missing text is reported before a faulty number. Array input reads the same under all four
// tables.
TEST(RecordTables, ObjectFormOptionsDecideUnknownKeysAndTheOrderOfFailures) {
  // Each option call yields a new table, and the constexpr kForward stays as it was, so calls can
  // be chained as in kBoth.
  constexpr auto kIgnoring = kForward.ignoring_unknown_keys();
  constexpr auto kTableOrder = kForward.in_table_order();
  constexpr auto kBoth = kForward.ignoring_unknown_keys().in_table_order();
  struct Case {
    const char* what;
    json input;
    std::string by_default;
    std::string ignoring;
    std::string table_order;
    std::string both;
  };
  const json parts = json::array();
  const std::string unknown =
      "unknown field `zz`, expected one of `text`, `number`, `note`, `value`, `parts`";
  const std::string bad_number = "invalid type: string \"x\", expected i64";
  const std::string bad_text = "invalid type: integer `5`, expected a string";
  // With text 5 and number "x", sorted keys reach number first, while table order reaches text
  // first. With text 5 and the extra key zz, the default walk stops at text, but table order looks
  // for unknown keys before reading fields and names zz; ignoring unknown keys brings the text
  // fault back.
  const std::vector<Case> cases = {
      {"unknown key",
       {{"text", "t"}, {"number", 1}, {"value", 1}, {"parts", parts}, {"zz", 1}},
       unknown,
       "<read>",
       unknown,
       "<read>"},
      {"two faulty fields",
       {{"text", 5}, {"number", "x"}, {"value", 1}, {"parts", parts}},
       bad_number,
       bad_number,
       bad_text,
       bad_text},
      {"a required field missing before a faulty one",
       {{"number", "x"}, {"value", 1}, {"parts", parts}},
       bad_number,
       bad_number,
       "missing field `text`",
       "missing field `text`"},
      {"an unknown key after a faulty field",
       {{"text", 5}, {"number", 1}, {"value", 1}, {"parts", parts}, {"zz", 1}},
       bad_text,
       bad_text,
       unknown,
       bad_text},
      {"array form", json::array({"t", 1, nullptr, 1, parts}), "<read>", "<read>", "<read>",
       "<read>"},
  };
  const auto text = [](const ReadResult<Sample>& read) {
    return read ? std::string("<read>") : read.error();
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text(read_record(c.input, kForward)), c.by_default) << c.what;
    EXPECT_EQ(text(read_record(c.input, kIgnoring)), c.ignoring) << c.what;
    EXPECT_EQ(text(read_record(c.input, kTableOrder)), c.table_order) << c.what;
    EXPECT_EQ(text(read_record(c.input, kBoth)), c.both) << c.what;
  }
  // Taking moves the value member out and leaves null in its place, while the ignored key zz stays
  // in the source untouched.
  json taken = {{"text", "t"}, {"number", 1}, {"value", "v"}, {"parts", parts}, {"zz", 1}};
  const auto read = take_record(taken, kBoth);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->value, json("v"));
  EXPECT_TRUE(taken.at("value").is_null());
  EXPECT_EQ(taken.at("zz"), json(1));
}

// An object can simply omit the note key, but an array cannot skip a position, so there null
// stands for no note. The value field is required yet may be null, because its reader takes null
// as a value like any other.
TEST(RecordTables, OptionalFieldsMayBeLeftOutOfObjectsOnlyAndReadNullAsNone) {
  const json object = {{"text", "t"}, {"number", 1}, {"value", nullptr}, {"parts", json::array()}};
  const auto left_out = read_record(object, kForward);
  ASSERT_TRUE(left_out) << left_out.error();
  EXPECT_FALSE(left_out->note.has_value());
  EXPECT_TRUE(left_out->value.is_null());
  const auto null_in_array =
      read_record(json::array({"t", 1, nullptr, nullptr, json::array()}), kForward);
  ASSERT_TRUE(null_in_array) << null_in_array.error();
  EXPECT_FALSE(null_in_array->note.has_value());
}

TEST(RecordTables, TakingMovesValuesOutAtEveryLevelAndReadingCopies) {
  const json original = {{"text", "t"},
                         {"number", 7},
                         {"value", {{"k", "large"}}},
                         {"parts", json::array({{{"name", "p"}, {"count", 1}}})}};
  const auto copied = read_record(original, kForward);
  ASSERT_TRUE(copied);
  EXPECT_EQ(original["value"], json({{"k", "large"}}));

  // Taking alters its argument, so it works on a mutable copy and the const original stays intact.
  json handed_over = original;
  const auto taken = take_record(handed_over, kForward);
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->value, json({{"k", "large"}}));
  EXPECT_TRUE(handed_over["value"].is_null());
  // Texts and numbers are read as they are; only whole JSON values move.
  EXPECT_EQ(handed_over["text"], "t");
  EXPECT_EQ(taken->parts.at(0).name, "p");
}

}  // namespace
}  // namespace vk::framework
