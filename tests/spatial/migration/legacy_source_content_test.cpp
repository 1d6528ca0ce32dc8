// The content rules of the legacy localStorage sources. Every table case is
// judged three ways: by the case's own expectation, by the C++ rules and by
// the Node generator, which reads the rules on its own.
#include "spatial/migration/legacy_source_content.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/legacy_json.hpp"
#include "spatial/migration/legacy_snapshot_peer.hpp"
#include "spatial/migration/placement_labels.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration {
namespace {

using migration::testing::canonical_text;

// One row of a table for `expect_table`. `key` is a view, so the string behind it must outlive the
// call. `name` appears in failure messages through `SCOPED_TRACE`.
struct ContentCase {
  std::string name;
  std::string_view key;
  std::string text;
  // The canonical text of the value when VALID; none when MALFORMED. "same"
  // stands for the canonical text of the input read and normalised.
  std::optional<std::string> value;
};

constexpr std::string_view kFloorPlanKey = "vk-vastu-floorplan";

// Parses the text anew on each call, so a case can change its plan without touching another case.
// The result is dereferenced unchecked: the base text must be readable JSON.
json::Value base_floor_plan() { return *json::read_json(testing::base_floor_plan_text()); }

// A floor-plan case: the base plan changed by `change`, written canonically.
ContentCase plan_case(std::string name, const std::function<void(json::Value&)>& change,
                      bool valid) {
  json::Value plan = base_floor_plan();
  change(plan);
  // The compact text keeps a double's form, so a plan with version 1.0 reaches the rules as `1.0`
  // and not as `1`. Every accepted plan expects "same", because the floor-plan rules check the
  // value without reshaping it.
  return {std::move(name), kFloorPlanKey, testing::compact_text(plan),
          valid ? std::optional<std::string>("same") : std::nullopt};
}

// Three points on one line, enclosing no area. The floor-plan table uses them twice: refused as
// the outline, accepted as a room's polygon. `value()` throws during static initialisation should
// the text ever stop parsing.
const json::Value kCollinear =
    json::read_json(R"([{"x": 0, "y": 0}, {"x": 1, "y": 1}, {"x": 2, "y": 2}])").value();

// Builds well-formed JSON of exactly `depth` levels; a depth of 3 gives `[[[]]]`. The parentheses
// pick the constructor taking a count and a character.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Appends whole units, so a character of several UTF-8 bytes is never split. `count` is the number
// of units, not of bytes.
std::string repeated(std::string_view unit, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += unit;
  return text;
}

// Runs the table through the C++ rules and the generator and compares all three.
void expect_table(const std::vector<ContentCase>& cases) {
  vk::testing::TempDir dir;
  // All cases travel to the generator in one file, so a table costs one Node process. The texts
  // are carried as JSON strings and must be valid UTF-8; bytes that are not have a separate test
  // that calls the C++ rules directly.
  json::Value input = {{"cases", json::Value::array()}};
  for (const ContentCase& c : cases) {
    input["cases"].push_back({{"key", c.key}, {"text", c.text}});
  }
  testing::write_json_file(dir / "cases.json", input);
  // A failed `ASSERT` returns from this function, not from the calling test. Stopping here keeps
  // the code below from reading a file that was never written.
  ASSERT_TRUE(testing::run_generator(
      {"--content", (dir / "cases.json").string(), "--out", (dir / "judged.json").string()}));
  const json::Value judged = testing::read_json_file(dir / "judged.json");
  // Results are matched to cases by position, so the counts must agree before `judged[i]` is used.
  ASSERT_EQ(judged.size(), cases.size());

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ContentCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto value = parse_legacy_source_payload(c.key, c.text);
    // A wrong verdict ends the whole table, since the steps below need a value on both sides;
    // later rows are then not judged. Differences in text use `EXPECT` and let the loop go on.
    ASSERT_EQ(value.has_value(), c.value.has_value());
    ASSERT_EQ(judged[i].at("valid").get<bool>(), c.value.has_value()) << "the generator disagrees";
    // A refused case is finished once both sides have refused it: there is no value to compare.
    if (!value) continue;
    const std::string text = canonical_text(*value);
    // "same" is not JSON text, so it cannot be mistaken for an expected canonical text.
    if (*c.value == "same") {
      // The expectation goes through `read_legacy_json` and so includes its number normalisation:
      // an input of `1.0` is expected as `1`. This compares the payload rules with the plain
      // reader; the generator's text below is the check that does not depend on either.
      auto read = read_legacy_json(c.text);
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(text, canonical_text(*read));
    } else {
      EXPECT_EQ(text, *c.value);
    }
    // The generator returns its canonical text as a string, so the comparison is byte for byte and
    // also catches differences in member order or number form that comparing parsed values could
    // hide.
    EXPECT_EQ(judged[i].at("value").get<std::string>(), text) << "the generator disagrees";
  }
}

TEST(LegacyPlacementLabels, OneTextOfAscendingLinesThatTheGeneratorSharesByteForByte) {
  // This counts bytes, not characters: letters such as `ā` take two bytes in UTF-8 and each line
  // end is `\r\n`. Any edit to the list changes this number, the line count below and the
  // generator's copy together.
  EXPECT_EQ(kLegacyPlacementLabels.size(), 6926u);
  EXPECT_TRUE(kLegacyPlacementLabels.ends_with("Workers' quarters / labour rest\r\n"));
  std::size_t lines = 0;
  std::string_view previous;
  for (const std::string_view line : kPlacementLabelLines) {
    EXPECT_EQ(trim_white_space(line), line);
    // Strictly ascending order rules out duplicates as well. `previous` starts empty, so an empty
    // first line would fail too. The comparison is by bytes, which puts capitals before small
    // letters.
    EXPECT_LT(previous, line);
    // The limit is in UTF-16 code units, the way JavaScript measures strings, so it differs from
    // the byte length for labels with accented letters.
    EXPECT_LE(utf16_length(line), 160u);
    previous = line;
    ++lines;
  }
  EXPECT_EQ(lines, 219u);
  // A label must match exactly, accents included. The two refusals below show that neither case
  // folding nor trimming is applied on lookup.
  EXPECT_TRUE(is_placement_label("Brahmasthān (centre / Ākāśa)"));
  EXPECT_FALSE(is_placement_label("kitchen"));
  EXPECT_FALSE(is_placement_label("Kitchen "));

  vk::testing::TempDir dir;
  ASSERT_TRUE(testing::run_generator({"--labels", (dir / "labels.txt").string()}));
  EXPECT_EQ(vk::testing::read_file(dir / "labels.txt"), kLegacyPlacementLabels);
}

TEST(LegacyJson, NormalisesWholeNumbersAndReadsOnlyOneDocumentOf127Levels) {
  // In the first row, `18446744073709551615.0` is read as a double and rounds to 2^64, printed as
  // 18446744073709552000, while the same digits without a fraction stay an exact integer.
  // `-9223372036854775809` is below the signed 64-bit range, so it becomes a double, rounds to
  // -2^63 and is then normalised to that integer. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold, and it survives because it is never converted. The last three rows hold
  // well-formed JSON, so it is the key that gets them refused.
  expect_table({
      {"numbers keep or change form", "vk-vastu-plan",
       "[1.0, -0.0, 0.0, -1.0, 1e2, 4.5e15, 1.5, 18446744073709551615.0, 18446744073709551616,"
       " 18446744073709551615, -9223372036854775808.0, -9223372036854775809, 9007199254740993,"
       " 1e300, -1e-7, 5e-324, {\"a\": [2.000]}]",
       "[1,0,0,-1,100,4500000000000000,1.5,18446744073709552000,18446744073709552000,"
       "18446744073709551615,-9223372036854775808,-9223372036854775808,9007199254740993,1e+300,"
       "-1e-7,5e-324,{\"a\":[2]}]"},
      {"127 levels", "vk-vastu-plan", nested_arrays(127), "same"},
      {"128 levels", "vk-vastu-plan", nested_arrays(128), std::nullopt},
      {"white space around", "vk-vastu-plan", " \t\r\n{\"a\": 1} \n", "{\"a\":1}"},
      {"trailing text", "vk-vastu-plan", "{\"a\": 1} x", std::nullopt},
      {"two documents", "vk-vastu-plan", "{} {}", std::nullopt},
      {"repeated member keeps the last", "vk-vastu-plan", R"({"a": 1, "a": 2.0})", "{\"a\":2}"},
      {"number beyond doubles", "vk-vastu-plan", "[1e400]", std::nullopt},
      {"unpaired surrogate escape", "vk-vastu-plan", R"(["\ud800"])", std::nullopt},
      {"paired surrogate escape", "vk-vastu-plan", R"(["\ud834\udd1e"])", "[\"𝄞\"]"},
      {"byte-order mark", "vk-vastu-plan", "\xEF\xBB\xBF[]", std::nullopt},
      {"single quotes", "vk-vastu-plan", "{'a': 1}", std::nullopt},
      {"a bare string", "vk-vastu-plan", R"("plan")", std::nullopt},
      {"a number", "vk-vastu-cad", "3", std::nullopt},
      {"an empty object", "vk-vastu-cad", "{}", "{}"},
      {"an array", "vk-vastu-plan-compare", "[1, \"x\"]", "same"},
      {"an object", "vk-vastu-world-jobs", R"({"jobs": []})", "same"},
      {"empty text", "vk-vastu-world-jobs", "", std::nullopt},
      {"graph with extra members", "vk-vastu-graph",
       R"({"graph": {}, "analysis": {"x": 1}, "note": 1})", "same"},
      {"graph as array", "vk-vastu-graph", R"({"graph": [], "analysis": {}})", std::nullopt},
      {"graph without analysis", "vk-vastu-graph", R"({"graph": {}})", std::nullopt},
      {"an unknown key", "vk-vastu-other", "{}", std::nullopt},
      {"the IndexedDB key", "indexeddb:velkor-vastu/captures", "[]", std::nullopt},
      {"a key in another case", "VK-VASTU-PLAN", "{}", std::nullopt},
  });
}

TEST(LegacySourceContent, FloorPlanRules) {
  // The returned lambda owns copies of the key and value, so it stays valid after `set` returns.
  // Assigning through `plan[key]` replaces a member or adds a missing one, which is how the "an
  // extra member" case gets its `notes`.
  const auto set = [](std::string key, json::Value v) {
    return [key = std::move(key), v = std::move(v)](json::Value& plan) { plan[key] = v; };
  };
  // Each row makes one change to a plan that is accepted unchanged, so a refusal points at one
  // rule. The two area rows bracket the floor: half of 0.001 × 0.002001 is 1.0005e-6 and passes,
  // half of 0.001 × 0.001999 is 0.9995e-6 and fails. The two-point outline erases index 2 twice
  // because the fourth point moves into that place after the first erase. Ids must be unique among
  // the rooms, yet a room and a wall may share one. `furniture` may be absent or empty, but not
  // null.
  expect_table({
      plan_case(
          "the base plan", [](json::Value&) {}, true),
      plan_case("version 1.0", set("version", 1.0), true),
      plan_case("version 1.5", set("version", 1.5), false),
      plan_case("version \"1\"", set("version", "1"), false),
      plan_case("version 2", set("version", 2), false),
      plan_case("units \"M\"", set("units", "M"), false),
      plan_case("scale 0", set("scale", 0), false),
      plan_case("northConfidence \"HIGH\"", set("northConfidence", "HIGH"), false),
      plan_case("propertyType \"villa\"", set("propertyType", "villa"), false),
      plan_case("source \"arcore\"", set("source", "arcore"), true),
      plan_case("capturedAt on 29 February 2023", set("capturedAt", "2023-02-29T00:00:00Z"), false),
      plan_case("collinear outline", set("outline", kCollinear), false),
      plan_case(
          "collinear room polygon",
          [](json::Value& plan) { plan["rooms"][0]["polygon"] = kCollinear; }, true),
      plan_case(
          "outline of two points",
          [](json::Value& plan) { plan["outline"].erase(2), plan["outline"].erase(2); }, false),
      plan_case("outline area just above the floor",
                set("outline",
                    *json::read_json(R"([{"x":0,"y":0},{"x":0.001,"y":0},{"x":0,"y":0.002001}])")),
                true),
      plan_case("outline area just below the floor",
                set("outline",
                    *json::read_json(R"([{"x":0,"y":0},{"x":0.001,"y":0},{"x":0,"y":0.001999}])")),
                false),
      plan_case("an extra member", set("notes", "x"), false),
      plan_case(
          "a wall with an extra member", [](json::Value& plan) { plan["walls"][0]["height"] = 3; },
          false),
      plan_case(
          "a point with a third member", [](json::Value& plan) { plan["walls"][0]["to"]["z"] = 0; },
          false),
      plan_case(
          "furniture absent", [](json::Value& plan) { plan.erase("furniture"); }, true),
      plan_case("furniture null", set("furniture", nullptr), false),
      plan_case("furniture an object", set("furniture", json::Value::object()), false),
      plan_case("furniture empty", set("furniture", json::Value::array()), true),
      plan_case(
          "furniture with zero depth", [](json::Value& plan) { plan["furniture"][0]["d"] = 0; },
          false),
      plan_case(
          "two main openings", [](json::Value& plan) { plan["openings"][1]["isMain"] = true; },
          false),
      plan_case(
          "an opening of width 0", [](json::Value& plan) { plan["openings"][0]["width"] = 0.0; },
          false),
      plan_case(
          "an opening of kind \"gate\"",
          [](json::Value& plan) { plan["openings"][0]["kind"] = "gate"; }, false),
      plan_case(
          "two rooms with one id",
          [](json::Value& plan) { plan["rooms"].push_back(plan["rooms"][0]); }, false),
      plan_case(
          "a room and a wall sharing an id",
          [](json::Value& plan) { plan["walls"][0]["id"] = "a"; }, true),
      plan_case(
          "a room with an empty id", [](json::Value& plan) { plan["rooms"][0]["id"] = ""; }, false),
      plan_case(
          "a room label that is not text", [](json::Value& plan) { plan["rooms"][0]["label"] = 1; },
          false),
      plan_case(
          "loadBearing not a boolean",
          [](json::Value& plan) { plan["walls"][0]["loadBearing"] = 1; }, false),
  });
}

TEST(LegacySourceContent, PropertyAndCaptureForms) {
  // White space is trimmed around bare text and around a JSON document, but not inside a JSON
  // string: ` "shop" ` passes and `" home"` does not. No-break and ideographic spaces count as
  // white space, U+FEFF does not. For captures, members are tried in a fixed order and not as
  // written, so `image` wins over an earlier `imageData`. A member of the wrong type or prefix is
  // passed over: with `image` set to 5, the search goes on and takes `capture`.
  expect_table({
      {"bare text with white space", "vk-vastu-property", "  home\n", "\"home\""},
      {"bare text with Unicode white space", "vk-vastu-property", "\u00a0farm\u3000", "\"farm\""},
      {"a byte-order mark is no white space", "vk-vastu-property", "\ufeffhome", std::nullopt},
      {"a JSON string", "vk-vastu-property", "\"office\"", "\"office\""},
      {"a JSON string with a leading space", "vk-vastu-property", "\" home\"", std::nullopt},
      {"a JSON string in white space", "vk-vastu-property", " \"shop\" ", "\"shop\""},
      {"an object of type", "vk-vastu-property", R"({"type":"land"})", "\"land\""},
      {"an object of id", "vk-vastu-property", R"({"id":"apartment"})", "\"apartment\""},
      {"an object of id and one more member", "vk-vastu-property", R"({"id":"home","type":"home"})",
       std::nullopt},
      {"an object of another member", "vk-vastu-property", R"({"name":"home"})", std::nullopt},
      {"a type in another case", "vk-vastu-property", "Home", std::nullopt},
      {"exactly the prefix", "vk-vastu-3d-capture", "data:image/", "\"data:image/\""},
      {"bare data URL trimmed", "vk-vastu-3d-capture", " \tdata:image/png;base64,AAAA\r\n",
       "\"data:image/png;base64,AAAA\""},
      {"the prefix in capitals", "vk-vastu-3d-capture", "DATA:IMAGE/png", std::nullopt},
      {"a JSON string", "vk-vastu-3d-capture", "\"data:image/gif;x\"", "\"data:image/gif;x\""},
      {"a JSON string is not trimmed", "vk-vastu-3d-capture", "\" data:image/gif\"", std::nullopt},
      {"first usable member", "vk-vastu-3d-capture",
       R"({"image": 5, "capture": "data:image/jpeg;y", "dataUrl": "data:text/plain"})",
       "\"data:image/jpeg;y\""},
      {"member order decides", "vk-vastu-3d-capture",
       R"({"imageData": "data:image/b", "image": "data:image/a"})", "\"data:image/a\""},
      {"an array is not searched", "vk-vastu-3d-capture", R"(["data:image/png"])", std::nullopt},
      {"no image", "vk-vastu-3d-capture", R"({"url": "data:image/png"})", std::nullopt},
  });
}

TEST(LegacySourceContent, AyadiDimensionsAndRemedyChecklist) {
  const std::string name256 = repeated("a", 256);
  const std::string name257 = repeated("a", 257);
  // Each of these characters is 4 bytes in UTF-8 and 2 code units in UTF-16. 128 of them make 512
  // bytes and 256 units and must pass; 129 make 258 units and must fail, though they are only 129
  // characters. Counting bytes or characters would get one of the two wrong.
  const std::string astral128 = repeated("𝄞", 128);  // 256 code units
  const std::string astral129 = repeated("𝄞", 129);
  // The index rows sit on the edges of the ranges: 27 passes and 0 and 28 fail for the nakshatra,
  // 12 passes and 13 fails for the rashi. An index written `27.0` counts as whole and comes out as
  // `27`. Expected texts list members in sorted order, so `heightFt` comes first. In the DEL row
  // the space after `\x7f` is needed: a hex escape takes every hex digit that follows, so a `b`
  // right behind it would become part of the number.
  expect_table({
      {"length and width", "vk-vastu-ayadi-dims", R"({"lengthFt": 40, "widthFt": 30.5})", "same"},
      {"every member", "vk-vastu-ayadi-dims",
       R"({"lengthFt":40,"widthFt":30,"heightFt":10,"ownerNakshatraIndex":27.0,"ownerRashiIndex":12})",
       R"({"heightFt":10,"lengthFt":40,"ownerNakshatraIndex":27,"ownerRashiIndex":12,"widthFt":30})"},
      {"nakshatra 28", "vk-vastu-ayadi-dims",
       R"({"lengthFt":40,"widthFt":30,"ownerNakshatraIndex":28})", std::nullopt},
      {"nakshatra 0", "vk-vastu-ayadi-dims",
       R"({"lengthFt":40,"widthFt":30,"ownerNakshatraIndex":0})", std::nullopt},
      {"nakshatra 3.5", "vk-vastu-ayadi-dims",
       R"({"lengthFt":40,"widthFt":30,"ownerNakshatraIndex":3.5})", std::nullopt},
      {"rashi 13", "vk-vastu-ayadi-dims", R"({"lengthFt":40,"widthFt":30,"ownerRashiIndex":13})",
       std::nullopt},
      {"height 0", "vk-vastu-ayadi-dims", R"({"lengthFt":40,"widthFt":30,"heightFt":0})",
       std::nullopt},
      {"length as text", "vk-vastu-ayadi-dims", R"({"lengthFt":"40","widthFt":30})", std::nullopt},
      {"width missing", "vk-vastu-ayadi-dims", R"({"lengthFt":40})", std::nullopt},
      {"an extra member", "vk-vastu-ayadi-dims", R"({"lengthFt":40,"widthFt":30,"depthFt":1})",
       std::nullopt},
      {"empty checklist", "vk-vastu-remedy-checklist", "{}", "{}"},
      {"checked items", "vk-vastu-remedy-checklist", R"({"Salt in corners": true, "Ā": true})",
       "same"},
      {"an unchecked item", "vk-vastu-remedy-checklist", R"({"Salt": false})", std::nullopt},
      {"a name with a leading space", "vk-vastu-remedy-checklist", R"({" Salt": true})",
       std::nullopt},
      {"a name with a tab", "vk-vastu-remedy-checklist", R"({"a\tb": true})", std::nullopt},
      {"a name with DEL", "vk-vastu-remedy-checklist", "{\"a\x7f b\": true}", std::nullopt},
      {"a name with a C1 character inside", "vk-vastu-remedy-checklist", "{\"a\u0085b\": true}",
       "same"},
      {"an empty name", "vk-vastu-remedy-checklist", R"({"": true})", std::nullopt},
      {"256 code units", "vk-vastu-remedy-checklist", "{\"" + name256 + "\": true}", "same"},
      {"257 code units", "vk-vastu-remedy-checklist", "{\"" + name257 + "\": true}", std::nullopt},
      {"256 code units of astral characters", "vk-vastu-remedy-checklist",
       "{\"" + astral128 + "\": true}", "same"},
      {"258 code units of astral characters", "vk-vastu-remedy-checklist",
       "{\"" + astral129 + "\": true}", std::nullopt},
      {"an array", "vk-vastu-remedy-checklist", "[]", std::nullopt},
  });
}

TEST(LegacySourceContent, DoshaPlacements) {
  // The rows keep only a view of this string, so it has to live until `expect_table` returns, as a
  // local of the test does.
  const std::string key = "vk-vastu-dosha-placements";
  // Map and list forms both come out as one list of `dirKey` and `item`, sorted by label bytes:
  // `Brahmasthān (centre)` precedes `Brahmasthān / CENTER` because `(` is 0x28 and `/` is 0x2F.
  // Directions are trimmed and upper-cased, labels are taken as they are. In the repeated-member
  // row the invalid `x` does no harm, since the reader keeps the last member before directions are
  // checked. The `~` delimiter is needed where a label ends in `)` before its closing quote, which
  // would otherwise end the raw string.
  expect_table({
      {"map form trimmed and upper-cased", key, R"({"Kitchen":" se "})",
       R"([{"dirKey":"SE","item":"Kitchen"}])"},
      {"label in the wrong case", key, R"({"kitchen":"SE"})", std::nullopt},
      {"label with a trailing space", key, R"({"Kitchen ":"SE"})", std::nullopt},
      {"direction e1", key, R"({"Dining":"e1"})", R"([{"dirKey":"E1","item":"Dining"}])"},
      {"direction center", key, R"({"Dining":"center"})",
       R"([{"dirKey":"CENTER","item":"Dining"}])"},
      {"direction wsw", key, R"({"Dining":"wsw"})", R"([{"dirKey":"WSW","item":"Dining"}])"},
      {"direction E9", key, R"({"Dining":"E9"})", std::nullopt},
      {"direction E0", key, R"({"Dining":"E0"})", std::nullopt},
      {"direction NE1", key, R"({"Dining":"NE1"})", std::nullopt},
      {"direction in full-width letters", key, "{\"Dining\":\"\uff33\uff25\"}", std::nullopt},
      {"direction not a string", key, R"({"Dining":5})", std::nullopt},
      {"list form sorted by label bytes", key,
       R"~([{"item":"Toilet / WC","dirKey":"nw"},{"dirKey":"N","item":"Brahmasthān / CENTER"},
           {"item":"Brahmasthān (centre)","dirKey":"CENTER"},{"item":"Kitchen","dirKey":"SE"}])~",
       R"~([{"dirKey":"CENTER","item":"Brahmasthān (centre)"},{"dirKey":"N","item":"Brahmasthān / CENTER"},{"dirKey":"SE","item":"Kitchen"},{"dirKey":"NW","item":"Toilet / WC"}])~"},
      {"list element with a third member", key, R"([{"item":"Kitchen","dirKey":"SE","x":1}])",
       std::nullopt},
      {"list element without dirKey", key, R"([{"item":"Kitchen"}])", std::nullopt},
      {"list item not a string", key, R"([{"item":1,"dirKey":"SE"}])", std::nullopt},
      {"the same label twice in the list", key,
       R"([{"item":"Kitchen","dirKey":"SE"},{"item":"Kitchen","dirKey":"NW"}])", std::nullopt},
      {"a repeated map member keeps its last direction", key, R"({"Kitchen":"x","Kitchen":"SE"})",
       R"([{"dirKey":"SE","item":"Kitchen"}])"},
      {"empty map", key, "{}", "[]"},
      {"empty list", key, "[]", "[]"},
      {"a string", key, R"("Kitchen")", std::nullopt},
  });
}

TEST(LegacySourceContent, NoTextOrTextThatIsNotUtf8IsMalformedWhateverTheKey) {
  // The three keys cover the different ways a text is taken: as a JSON document, as a bare word
  // and as a data URL. An absent text is refused for each of them.
  for (const std::string_view key : {"vk-vastu-plan", "vk-vastu-property", "vk-vastu-3d-capture"}) {
    EXPECT_FALSE(parse_legacy_source_payload(key, std::nullopt).has_value()) << key;
  }
  // `home` alone would be accepted, so the refusal comes from the last byte: 0xC3 opens a two-byte
  // sequence that never ends. In the next line, ED A0 80 is the surrogate U+D800 encoded as three
  // bytes, which UTF-8 does not allow.
  EXPECT_FALSE(parse_legacy_source_payload("vk-vastu-property", "home\xC3").has_value());
  EXPECT_FALSE(parse_legacy_source_payload("vk-vastu-plan", "[\"\xED\xA0\x80\"]").has_value());
}

TEST(LegacySourceContent, CaptureImageAndMissingOnlyHelpers) {
  // Returns the parsed value and not the reader's result, so the helpers get a plain
  // `json::Value`. The texts must parse, as the result is not checked.
  const auto read = [](std::string_view text) { return *json::read_json(text); };
  EXPECT_EQ(extract_capture_image(read(R"("data:image/x")")), "data:image/x");
  EXPECT_EQ(extract_capture_image(read(R"({"dataUrl":"data:image/a","image":"data:image/b"})")),
            "data:image/a");
  EXPECT_FALSE(extract_capture_image(read(R"(["data:image/x"])")).has_value());
  EXPECT_FALSE(extract_capture_image(read(R"({"capture":"Data:image/x"})")).has_value());
  // True needs an array with exactly one element, the code itself. The lines below refuse an empty
  // array, the code given twice, and the bare string outside an array.
  EXPECT_TRUE(is_source_missing_only(read(R"(["SOURCE_MISSING"])")));
  EXPECT_FALSE(is_source_missing_only(read(R"([])")));
  EXPECT_FALSE(is_source_missing_only(read(R"(["SOURCE_MISSING","SOURCE_MISSING"])")));
  EXPECT_FALSE(is_source_missing_only(read(R"("SOURCE_MISSING")")));
}

}  // namespace
}  // namespace vk::migration
