/*
 * Exercises the rules that tie a legacy floor plan to its converted form: whether a wall hosts an
 * opening, which warnings are due, how property types map to programs, and whether a converted
 * snapshot is bound to its source. The first groups build small JSON values by hand and run
 * through tables whose rows sit on both sides of a limit. The last group takes a real conversion
 * from the generator, confirms that it passes, and then breaks one thing at a time. Nothing
 * carries over from one test to another.
 */
#include "spatial/migration/conversion_checks.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/reader.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"

namespace vk::migration {
namespace {

using testing::generate_revision;
using testing::revision_scenario;

// Coordinates are in plan units and become metres only when multiplied by the plan's scale. The id
// is the same for each wall, which the tests using this helper do not mind.
json::Value wall(double x1, double y1, double x2, double y2) {
  return json::Value{{"id", "w"}, {"from", {{"x", x1}, {"y", y1}}}, {"to", {{"x", x2}, {"y", y2}}}};
}

// A floor plan of the fields the warnings read.
json::Value plan(std::string id, json::Value walls, json::Value openings,
                 json::Value rooms = json::Value::array(), double scale = 1.0) {
  // Furniture is left out on purpose of the shape: a plan is valid without it, and tests that need
  // it add the member afterwards.
  return json::Value{{"id", std::move(id)},
                     {"scale", scale},
                     {"walls", std::move(walls)},
                     {"rooms", std::move(rooms)},
                     {"openings", std::move(openings)}};
}

json::Value opening(std::string id, std::string kind, double x, double y) {
  // Only a centre is given, since the distance to a wall is measured from that point. It is in
  // plan units like the walls.
  return json::Value{
      {"id", std::move(id)}, {"kind", std::move(kind)}, {"center", {{"x", x}, {"y", y}}}};
}

// Due for any valid floor plan, even an empty one. The list is kept in byte order because one test
// compares it directly with a result.
const std::vector<std::string> kAlways{
    "DEFAULT_CLEAR_HEIGHT_ESTIMATED", "DEFAULT_SLAB_THICKNESS_ESTIMATED",
    "SITE_BOUNDARY_DERIVED_FROM_BUILDING", "WORLD_PLACEMENT_UNPLACED"};

// The point is given in metres while the walls are scaled by the function, so at scale 0.5 a wall
// from 0 to 10 reaches from 0 to 5 m and x = 2.5 is its middle.
TEST(OpeningOnWall, MeasuresToTheScaledSegmentWithAnInclusiveQuarterMetre) {
  struct Case {
    const char* name;
    json::Value walls;
    double scale;
    double px;
    double py;
    bool hosted;
  };
  // Distance is to the segment, not to its endless line: (10.3, 0) lies on the line but 0.3 m past
  // the end, while (10.2, 0.1) is about 0.224 m from the end and counts. A zero-length wall acts
  // as a point, so (3.2, 3.1) is also about 0.224 m away. Malformed walls are passed over and do
  // not stop the search, as the last row shows.
  const std::vector<Case> cases{
      {"exactly 0.25 m", json::Value::array({wall(0, 0, 10, 0)}), 1, 5, 0.25, true},
      {"0.2500001 m", json::Value::array({wall(0, 0, 10, 0)}), 1, 5, 0.2500001, false},
      // 0.4 plan units from the wall at scale 0.5 is 0.2 m (the centre comes scaled).
      {"scale 0.5, 0.4 units", json::Value::array({wall(0, 0, 10, 0)}), 0.5, 2.5, 0.2, true},
      {"scale 0.5, 0.6 units", json::Value::array({wall(0, 0, 10, 0)}), 0.5, 2.5, 0.3, false},
      {"beyond the end, near the line", json::Value::array({wall(0, 0, 10, 0)}), 1, 10.3, 0, false},
      {"beyond the end, near the end", json::Value::array({wall(0, 0, 10, 0)}), 1, 10.2, 0.1, true},
      {"zero-length wall, within", json::Value::array({wall(3, 3, 3, 3)}), 1, 3.2, 3.1, true},
      {"zero-length wall, beyond", json::Value::array({wall(3, 3, 3, 3)}), 1, 3.3, 3, false},
      {"the second wall hosts", json::Value::array({wall(0, 0, 1, 0), wall(5, 5, 5, 9)}), 1, 5.1, 7,
       true},
      {"a text coordinate hosts nothing",
       json::Value::array(
           {json::Value{{"from", {{"x", "0"}, {"y", 0}}}, {"to", {{"x", 10}, {"y", 0}}}}}),
       1, 5, 0, false},
      {"a wall without `to`, then one that hosts",
       json::Value::array({json::Value{{"from", {{"x", 5}, {"y", 0}}}}, 7, wall(0, 0, 10, 0)}), 1,
       5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(opening_on_wall(c.walls, c.scale, c.px, c.py), c.hosted);
  }
}

TEST(ConversionWarnings, ListEachDueCodeOnceInByteOrder) {
  // ASSERT needs a function returning void, so this lambda uses EXPECT and falls back to an empty
  // list, which then fails the comparison too.
  const auto codes = [](const json::Value& floor_plan) {
    auto result = collect_conversion_warnings(floor_plan);
    EXPECT_TRUE(result.has_value());
    return result ? *result : std::vector<std::string>{};
  };
  // Adds the four constant codes and sorts with the library's own sort_unique_texts(), so callers
  // may name the extra codes in any order.
  const auto with = [](std::vector<std::string> extra) {
    extra.insert(extra.end(), kAlways.begin(), kAlways.end());
    return sort_unique_texts(std::move(extra));
  };
  // Nothing but openings: no wall hosts the door; "fp" is a fine identifier.
  EXPECT_EQ(
      codes(plan("fp", json::Value::array(), json::Value::array({opening("d", "door", 1, 1)}))),
      with({"OPENING_HOST_UNRESOLVED", "OPENING_PRESERVED_AS_ANNOTATION"}));
  // Without walls, openings or furniture there is nothing to estimate or to annotate, so only the
  // constant codes remain.
  EXPECT_EQ(codes(plan("fp", json::Value::array(), json::Value::array())), kAlways);
  // Three passages, one unhosted door and one unhosted window: each code once.
  json::Value mixed =
      plan("fp", json::Value::array({wall(0, 0, 10, 0)}),
           json::Value::array({opening("p1", "passage", 50, 50), opening("p2", "passage", 60, 60),
                               opening("p3", "passage", 70, 70), opening("d", "door", 5, 3),
                               opening("w", "window", 5, -3), opening("ok", "door", 5, 0)}));
  // Furniture is what makes the object height code due.
  mixed["furniture"] = json::Value::array({json::Value{{"id", "f1"}}});
  // The unhosted door and window lie 3 m from the wall, and the door at (5, 0) is hosted and adds
  // nothing. Five extra codes and the four constant ones make nine, however many openings share a
  // code.
  const std::vector<std::string> all = codes(mixed);
  EXPECT_EQ(all, with({"DEFAULT_OBJECT_HEIGHT_ESTIMATED", "DEFAULT_WALL_THICKNESS_ESTIMATED",
                       "OPENING_HOST_UNRESOLVED", "OPENING_PRESERVED_AS_ANNOTATION",
                       "PASSAGE_PRESERVED_AS_ANNOTATION"}));
  // The expected list above was sorted by the library's helper, so a wrong order there could go
  // unnoticed. These positions are written out by hand: CLEAR, OBJECT and then SLAB follow
  // DEFAULT_ in byte order.
  EXPECT_EQ(all.front(), "DEFAULT_CLEAR_HEIGHT_ESTIMATED");
  EXPECT_EQ(all[1], "DEFAULT_OBJECT_HEIGHT_ESTIMATED");
  EXPECT_EQ(all.back(), "WORLD_PLACEMENT_UNPLACED");
}

TEST(ConversionWarnings, CandidateThatIsNoIdentifierIsCanonicalized) {
  struct Case {
    std::string id;
    std::string wall_id;
    std::string furniture_id;
    bool canonicalized;
  };
  // An identifier may have at most 128 bytes, and the ids derived from it count. ":building" adds
  // 9, so 119 letters just fit and 120 do not. "fp:asset-definition:" takes 20, so a furniture id
  // of 108 bytes fits and one of 109 does not. A space, a slash or a leading underscore breaks the
  // form at any length.
  const std::vector<Case> cases{
      {"fp-1", "w1", "f1", false},
      {"fp 1", "w1", "f1", true},
      {"_fp", "w1", "f1", true},
      {std::string(119, 'a'), "w1", "f1", false},  // "…:building" is 128 bytes
      {std::string(120, 'a'), "w1", "f1", true},
      {"fp", "w/1", "f1", true},
      // The longest candidate of an item is its asset definition's.
      {"fp", "w1", std::string(128 - std::string("fp:asset-definition:").size(), 'f'), false},
      {"fp", "w1", std::string(129 - std::string("fp:asset-definition:").size(), 'f'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.substr(0, 8) + " " + c.wall_id + " " + std::to_string(c.furniture_id.size()));
    // A wall with nothing but an id is enough here, because with no openings its end points are
    // not needed.
    json::Value floor_plan =
        plan(c.id, json::Value::array({json::Value{{"id", c.wall_id}}}), json::Value::array());
    // The long ids go without furniture. With it, 119 letters plus ":asset-definition:" and "f1"
    // would come to 139 bytes, and the row that expects no warning would get one.
    if (c.id.size() < 100)
      floor_plan["furniture"] = json::Value::array({json::Value{{"id", c.furniture_id}}});
    auto codes = collect_conversion_warnings(floor_plan);
    ASSERT_TRUE(codes.has_value());
    // Counted, not just searched for, so a code listed twice would fail as well.
    EXPECT_EQ(std::count(codes->begin(), codes->end(), "LEGACY_ID_CANONICALIZED"),
              c.canonicalized ? 1 : 0);
  }
}

TEST(ConversionWarnings, AFloorPlanWithoutWhatTheyReadIsValidation) {
  const json::Value good = plan("fp", json::Value::array(), json::Value::array());
  std::vector<json::Value> broken;
  // Each pass removes one member from a fresh copy of a valid plan, which shows that all five are
  // required.
  for (const char* key : {"id", "scale", "walls", "rooms", "openings"}) {
    json::Value v = good;
    v.erase(key);
    broken.push_back(v);
  }
  // Furniture may be missing, but when it is there it has to be an array.
  json::Value furniture = good;
  furniture["furniture"] = json::Value::object();
  broken.push_back(furniture);
  // A wall id must be text, since the derived identifiers are built from it.
  broken.push_back(plan("fp", json::Value::array({json::Value{{"id", 1}}}), json::Value::array()));
  broken.push_back(
      plan("fp", json::Value::array(), json::Value::array({json::Value{{"id", "o"}}})));
  // A door needs its centre to be matched with a wall, so leaving it out is an error and not an
  // unhosted door.
  broken.push_back(plan("fp", json::Value::array(),
                        json::Value::array({json::Value{{"id", "o"}, {"kind", "door"}}})));
  broken.push_back(json::Value::array());
  for (const json::Value& v : broken) {
    SCOPED_TRACE(v.dump());
    auto codes = collect_conversion_warnings(v);
    ASSERT_FALSE(codes.has_value());
    // Bad input has to come back as an error. A shorter list of warnings would look like a
    // successful conversion.
    EXPECT_EQ(codes.error(), spatial::kValidation);
  }
}

TEST(PropertyProgram, MapsTheSevenLegacyTypes) {
  // Four of the seven names change nothing but three do: home becomes residential, shop becomes
  // retail and land becomes plot.
  const std::vector<std::pair<std::string, std::string>> table{
      {"home", "residential"}, {"apartment", "apartment"}, {"office", "office"},
      {"factory", "factory"},  {"shop", "retail"},         {"land", "plot"},
      {"farm", "farm"}};
  for (const auto& [legacy, program] : table) {
    auto mapped = map_property_program(json::Value{{"propertyType", legacy}});
    ASSERT_TRUE(mapped.has_value()) << legacy;
    EXPECT_EQ(*mapped, program);
  }
  // Matching is exact: a capital letter fails, and so does a program name given as a legacy type.
  // A number, a missing member and a bare text in place of the object have no mapping either.
  for (const json::Value& v :
       {json::Value{{"propertyType", "Home"}}, json::Value{{"propertyType", "residential"}},
        json::Value{{"propertyType", 1}}, json::Value::object(), json::Value("home")}) {
    EXPECT_FALSE(map_property_program(v).has_value()) << v.dump();
  }
}

// Fills only the key, the role and the content, the three things that the warning tests vary.
LegacySourceResult attachment(std::string key, json::Value content) {
  LegacySourceResult result;
  result.source_key = std::move(key);
  result.role = "ATTACHMENT";
  result.parsed_content = std::move(content);
  return result;
}

// A rectangle with one corner at the origin, in plan units, so its sides in metres are width and
// height times scale.
json::Value outline_plan(double width, double height, double scale, json::Value type = "home") {
  return json::Value{{"scale", scale},
                     {"propertyType", std::move(type)},
                     {"outline", json::Value::array({{{"x", 0}, {"y", 0}},
                                                     {{"x", width}, {"y", 0}},
                                                     {{"x", width}, {"y", height}},
                                                     {{"x", 0}, {"y", height}}})}};
}

TEST(AttachmentWarnings, AyadiDimensionsMustFitTheOutlineEitherWay) {
  constexpr std::string_view kConflict = "AYADI_DIMENSIONS_CONFLICT_WITH_FLOORPLAN";
  // Takes JSON values and not doubles, so rows can pass whole numbers, fractions or text.
  const auto dims = [](json::Value length, json::Value width) {
    return json::Value{{"lengthFt", std::move(length)}, {"widthFt", std::move(width)}};
  };
  struct Case {
    const char* name;
    json::Value content;
    std::optional<json::Value> floor_plan;
    bool fits;
  };
  // 10 ft is 3.048 m exactly.
  const double ten_feet = 3.048;
  // 40 x 30 ft is 12.192 x 9.144 m, so the rounded outlines fit, in either orientation. The
  // tolerance is 0.1 ft or 1 %, whichever is larger: on a 10 ft side 0.09 ft passes and 0.5 ft
  // does not. On a 100 ft side 0.99 ft passes and 1.01 ft fails, so the percentage is not taken
  // from the entered 101.01, which would allow 1.0101.
  const std::vector<Case> cases{
      {"40 x 30 ft on 12.19 x 9.14 m", dims(40, 30), outline_plan(12.19, 9.14, 1), true},
      {"40 x 30 ft on 9.14 x 12.19 m", dims(40, 30), outline_plan(9.14, 12.19, 1), true},
      {"scaled outline", dims(40, 30.0), outline_plan(1219, 914, 0.01), true},
      {"10.5 x 10 ft on a 10 ft square", dims(10.5, 10), outline_plan(ten_feet, ten_feet, 1),
       false},
      {"10.09 x 10 ft on a 10 ft square (0.1 ft is the floor)", dims(10.09, 10),
       outline_plan(ten_feet, ten_feet, 1), true},
      {"100.99 x 100 ft on a 100 ft square (1 %)", dims(100.99, 100),
       outline_plan(10 * ten_feet, 10 * ten_feet, 1), true},
      {"101.01 x 100 ft on a 100 ft square", dims(101.01, 100),
       outline_plan(10 * ten_feet, 10 * ten_feet, 1), false},
      {"no floor plan", dims(40, 30), std::nullopt, false},
      {"empty outline", dims(0, 0), json::Value{{"scale", 1}, {"outline", json::Value::array()}},
       false},
      {"text length", dims("40", 30), outline_plan(12.19, 9.14, 1), false},
      {"text scale", dims(40, 30),
       json::Value{{"scale", "1"}, {"outline", outline_plan(1, 1, 1)["outline"]}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warning =
        derive_attachment_warnings(attachment("vk-vastu-ayadi-dims", c.content), c.floor_plan);
    // No warning means that the fit was proved. When the plan, the outline or a number is missing
    // or unusable, nothing can be proved and the warning is due.
    if (c.fits) {
      EXPECT_FALSE(warning.has_value());
    } else {
      EXPECT_EQ(warning, std::optional<std::string_view>(kConflict));
    }
  }
}

TEST(AttachmentWarnings, PropertyAndOtherAttachments) {
  constexpr std::string_view kConflict = "PROPERTY_CONFLICTS_WITH_FLOORPLAN";
  struct Case {
    const char* name;
    json::Value content;
    std::optional<json::Value> floor_plan;
    bool warned;
  };
  // A value that is not text counts as absent, and the two sides are then compared. One absent
  // side is a conflict, while two absent sides agree, as with 5 against false. A missing floor
  // plan is treated like a missing type.
  const std::vector<Case> cases{
      {"same type", "home", json::Value{{"propertyType", "home"}}, false},
      {"other type", "apartment", json::Value{{"propertyType", "home"}}, true},
      {"content not text, type text", 5, json::Value{{"propertyType", "home"}}, true},
      {"content text, type not text", "home", json::Value{{"propertyType", 5}}, true},
      {"neither text", 5, json::Value{{"propertyType", false}}, false},
      {"no type, text content", "home", json::Value::object(), true},
      {"no floor plan, text content", "home", std::nullopt, true},
      {"no floor plan, other content", json::Value::object(), std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto warning =
        derive_attachment_warnings(attachment("vk-vastu-property", c.content), c.floor_plan);
    EXPECT_EQ(warning, c.warned ? std::optional<std::string_view>(kConflict) : std::nullopt);
  }
  // For this key and the two after it the code depends on the key alone: the content is just 1 and
  // there is no floor plan. The last of them, "other", stands for keys without a rule of their
  // own.
  EXPECT_EQ(derive_attachment_warnings(attachment("vk-vastu-dosha-placements", 1), std::nullopt),
            std::optional<std::string_view>("PLACEMENTS_NOT_VALID_FOR_FLOORPLAN_PROPERTY"));
  EXPECT_EQ(derive_attachment_warnings(attachment("vk-vastu-remedy-checklist", 1), std::nullopt),
            std::optional<std::string_view>("CHECKLIST_REQUIRES_ANALYSIS_BINDING"));
  EXPECT_EQ(derive_attachment_warnings(attachment("other", 1), std::nullopt),
            std::optional<std::string_view>("ATTACHMENT_NOT_BOUND_TO_CANONICAL_REVISION"));
  LegacySourceResult malformed = attachment("vk-vastu-remedy-checklist", 1);
  // Without parsed content there is nothing to bind, so even a key that otherwise has a fixed code
  // gives no warning.
  malformed.parsed_content.reset();
  EXPECT_FALSE(derive_attachment_warnings(malformed, std::nullopt).has_value());
  LegacySourceResult geometry = attachment("vk-vastu-dosha-placements", 1);
  // The key alone would call for a warning; the role decides first that this source is not an
  // attachment.
  geometry.role = "ALTERNATE_GEOMETRY";
  EXPECT_FALSE(derive_attachment_warnings(geometry, std::nullopt).has_value());
}

// The generator's converted snapshot, with the floor plan and checksums it is
// bound to.
class ConvertedSnapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The generator runs again for each test of this fixture. A failed ASSERT in SetUp() makes
    // GoogleTest skip the test body, so the members are not used half filled.
    const auto generated = generate_revision(
        json::Value{{"scenario", revision_scenario(testing::base_floor_plan_text())}});
    ASSERT_TRUE(generated.input.is_object());
    snapshot_ = generated.input.at("revision").at("snapshot");
    // Parsing needs the checksum that was generated with this snapshot. The floor plan and the
    // source checksum then come from the same parse, so they belong together.
    auto parsed = parse_pre_migration_snapshot(generated.snapshot, generated.checksum);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->floor_plan.has_value());
    // Copied into the fixture because the parsed snapshot ends with SetUp().
    floor_plan_ = *parsed->floor_plan;
    source_checksum_ = parsed->sources.front().source_checksum;
  }

  [[nodiscard]] bool passes(const json::Value& snapshot) const {
    // "backup-1" is the backup that the generated provenance refers to, so another id here would
    // make even the untouched snapshot fail.
    auto checked = check_converted_snapshot(snapshot, floor_plan_, "backup-1", source_checksum_);
    if (!checked) {
      // Checked for each failure, so an edit that is refused with some other error does not pass
      // unnoticed.
      EXPECT_EQ(checked.error(), spatial::kValidation);
    }
    return checked.has_value();
  }

  json::Value snapshot_;
  json::Value floor_plan_;
  std::string source_checksum_;
};

TEST_F(ConvertedSnapshot, TheGeneratorsSnapshotIsBoundAndEachBreachFails) {
  // The untouched snapshot has to pass first. Otherwise the failures below could have a common
  // cause and would say nothing about the edits.
  ASSERT_TRUE(passes(snapshot_));
  // Here the snapshot is intact and the expected values are wrong: first the backup id, then the
  // source checksum. Both are part of the binding.
  EXPECT_FALSE(check_converted_snapshot(snapshot_, floor_plan_, "backup-2", source_checksum_));
  EXPECT_FALSE(check_converted_snapshot(snapshot_, floor_plan_, "backup-1", std::string(64, '0')));
  using Edit = std::function<void(json::Value&)>;
  // Returns a reference into the snapshot it is given, so that edits change it in place. It relies
  // on the generator putting the floor-plan entry first among the metadata extensions.
  const auto floor_plan_entry = [](json::Value& s) -> json::Value& {
    return s["metadata"]["extensions"][0];
  };
  // Each edit breaks one rule and leaves the rest intact. Several change only the notation:
  // version 1.0 for an integer, or a scale written as a whole number, must fail because the
  // binding compares form as well as value. There must be exactly one floor-plan entry, so a
  // second copy fails, and so does one whose entityKind no longer marks it.
  const std::vector<std::pair<const char*, Edit>> edits{
      {"display unit meter",
       [](json::Value& s) { s["metadata"]["displayUnitPreference"] = "meter"; }},
      {"program of another type",
       [](json::Value& s) { s["metadata"]["propertyProgram"] = "apartment"; }},
      {"createdAt in another notation",
       [](json::Value& s) { s["metadata"]["createdAt"] = "2024-03-01T04:30:00.5Z"; }},
      {"updatedAt other",
       [](json::Value& s) { s["metadata"]["updatedAt"] = "2024-03-02T10:00:00Z"; }},
      {"metadata provenance without artifact",
       [](json::Value& s) { s["metadata"]["provenance"].erase("artifact"); }},
      {"a third artifact member",
       [](json::Value& s) { s["metadata"]["provenance"]["artifact"]["license"] = "x"; }},
      {"two floor-plan entries",
       [&](json::Value& s) { s["metadata"]["extensions"].push_back(floor_plan_entry(s)); }},
      {"no floor-plan entry",
       [&](json::Value& s) { floor_plan_entry(s)["value"]["entityKind"] = "site"; }},
      {"floor-plan version 1.0", [&](json::Value& s) { floor_plan_entry(s)["version"] = 1.0; }},
      {"floor-plan entry with an eleventh member",
       [&](json::Value& s) { floor_plan_entry(s)["value"]["extra"] = 1; }},
      {"floor-plan scale as another number form",
       [&](json::Value& s) { floor_plan_entry(s)["value"]["scale"] = 1; }},
      {"worldPlacement placed",
       [&](json::Value& s) { floor_plan_entry(s)["value"]["worldPlacement"] = "PLACED"; }},
      {"no elements", [](json::Value& s) { s.erase("elements"); }},
      {"a space without provenance", [](json::Value& s) { s["spaces"][0].erase("provenance"); }},
      {"an entity extension of another namespace",
       [](json::Value& s) { s["levels"][0]["extensions"][0]["namespace"] = "org.example"; }},
      {"an entity extension of version 2",
       [](json::Value& s) { s["elements"][0]["extensions"][0]["version"] = 2; }},
      {"an entity extensions object",
       [](json::Value& s) { s["sites"][0]["extensions"] = json::Value::object(); }},
      {"an entity provenance of another backup",
       [](json::Value& s) { s["assetInstances"][0]["provenance"]["artifact"]["reference"] = "b"; }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // A fresh copy for each row keeps one edit from hiding behind the failure of an earlier one.
    json::Value mutated = snapshot_;
    edit(mutated);
    EXPECT_FALSE(passes(mutated));
  }
  // A shop requires "retail", land "plot".
  for (const auto& [type, program] :
       std::vector<std::pair<std::string, std::string>>{{"shop", "retail"}, {"land", "plot"}}) {
    // The type occurs both in the floor plan and in its copy inside the snapshot. Both must change
    // together, or the check would fail on the copy before the program matters.
    json::Value plan_of_type = floor_plan_;
    plan_of_type["propertyType"] = type;
    json::Value bound = snapshot_;
    floor_plan_entry(bound)["value"]["propertyType"] = type;
    bound["metadata"]["propertyProgram"] = program;
    EXPECT_TRUE(check_converted_snapshot(bound, plan_of_type, "backup-1", source_checksum_));
    // The legacy name in place of the program is now the only thing wrong: "shop" is not accepted
    // where "retail" is due.
    bound["metadata"]["propertyProgram"] = type;
    EXPECT_FALSE(check_converted_snapshot(bound, plan_of_type, "backup-1", source_checksum_));
  }
}

}  // namespace
}  // namespace vk::migration
