/*
 * Tests the validator of whole snapshots mostly by starting from a reference snapshot known to
 * pass, making a single edit and validating again. One table lists edits that must fail together
 * with the rule each must break, a second lists edits that must still pass, and a third spells out
 * every accepted word of the fixed vocabularies. The remaining tests build their own input for id
 * order, counting of decimal places, single entities and their payloads, namespace length and the
 * small key helpers. Each edit is made on a fresh copy, so no case depends on another.
 */
#include "spatial/snapshot_validation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spatial/snapshot_fixture.hpp"

namespace vk::spatial {
namespace {

using testing::Edit;
using testing::kOwnerId;
using testing::kProjectId;
using testing::parse;
using testing::reference_snapshot;

// Fixes the owner and project that the snapshot must name. The reference carries the same two
// values, so a row that changes either one in the metadata sets up a mismatch.
SnapshotResult<> validate(const json::Value& snapshot) {
  return validate_snapshot(snapshot, kOwnerId, kProjectId);
}

// The baseline for the edit tables below: if the untouched reference fails, a failing edit there
// proves nothing, so look at this test first.
TEST(SnapshotValidation, ReferenceSnapshotPasses) {
  const auto result = validate(reference_snapshot());
  EXPECT_TRUE(result) << (result ? "" : result.error().rule);
}

TEST(SnapshotValidation, EmptyCollectionsPass) {
  json::Value snapshot = reference_snapshot();
  // Each collection is emptied, not removed. The key itself is required, and the first row of the
  // mutation table shows that a snapshot without "/sites" fails as "missing key".
  for (const std::string_view collection : kCollectionKeys) {
    snapshot[std::string(collection)] = json::Value::array();
  }
  // This list sits inside the metadata, not among the collections, so the loop above does not
  // reach it.
  snapshot["metadata"]["extensions"] = json::Value::array();
  EXPECT_TRUE(validate(snapshot));
}

// One row serves both tables: kMutations names the rule that must fail, and kAccepted leaves it
// empty. A new rule in the validator wants a row in the first table and, where it has a limit, a
// row in the second that sits exactly on that limit.
struct Mutation {
  const char* name;
  // Replace and Remove need an existing target. Add needs only the parent, which is why the rows
  // that bring in an unknown key use it.
  Edit edit;
  // A JSON pointer into the reference, where a number is an index counted from 0 and the empty
  // string means the whole document. Rows rely on the contents of the reference at that place:
  // "/elements/4/geometry/segments/1" has to be an arc, for example.
  const char* pointer;
  // JSON text, parsed before it is stored, so the spelling picks the type: 2 is an integer, 2.0 a
  // double and "2" with its own quotes a string. All three occur, because several fields accept
  // only an integer. Remove rows leave this empty, as it is not read.
  const char* value;
  const char* rule;  // the rule expected to fail; empty when the edit must pass
};

// One row per rule, each a single edit of the reference snapshot.
const Mutation kMutations[] = {
    // Root.
    {"root lacks a collection", Edit::Remove, "/sites", "", "missing key"},
    {"root has an eleventh key", Edit::Add, "/extra", "[]", "unknown key"},
    {"root is an array", Edit::Replace, "", "[]", "not an object"},
    {"schema version double", Edit::Replace, "/schemaVersion", "2.0", "schema version"},
    {"schema version 3", Edit::Replace, "/schemaVersion", "3", "schema version"},
    {"schema version text", Edit::Replace, "/schemaVersion", "\"2\"", "schema version"},
    {"collection not an array", Edit::Replace, "/buildings", "{}", "not an array"},
    // Metadata.
    {"metadata not an object", Edit::Replace, "/metadata", "[]", "not an object"},
    {"metadata lacks title", Edit::Remove, "/metadata/title", "", "missing key"},
    {"metadata unknown key", Edit::Add, "/metadata/colour", "\"red\"", "unknown key"},
    {"other project", Edit::Replace, "/metadata/projectId", "\"prj-0002\"", "project id"},
    {"project id not text", Edit::Replace, "/metadata/projectId", "1", "project id"},
    {"other owner", Edit::Replace, "/metadata/ownerId", "\"owner-8\"", "owner id"},
    {"empty title", Edit::Replace, "/metadata/title", "\"\"", "title"},
    {"one-byte locale", Edit::Replace, "/metadata/locale", "\"e\"", "locale"},
    {"display unit case", Edit::Replace, "/metadata/displayUnitPreference", "\"Metre\"",
     "display unit"},
    {"display unit plural", Edit::Replace, "/metadata/displayUnitPreference", "\"metres\"",
     "display unit"},
    {"property program underscore", Edit::Replace, "/metadata/propertyProgram", "\"mixed_use\"",
     "property program"},
    {"created not a real day", Edit::Replace, "/metadata/createdAt", "\"2023-02-29T00:00:00Z\"",
     "not a timestamp"},
    {"updated with a space", Edit::Replace, "/metadata/updatedAt", "\"2024-03-01 10:00:00Z\"",
     "not a timestamp"},
    {"metadata extensions not a list", Edit::Replace, "/metadata/extensions", "{}", "not an array"},
    // Provenance.
    {"provenance unknown key", Edit::Add, "/metadata/provenance/notes", "\"x\"", "unknown key"},
    {"provenance lacks warnings", Edit::Remove, "/metadata/provenance/warnings", "", "missing key"},
    {"source type case", Edit::Replace, "/metadata/provenance/sourceType", "\"Manual\"",
     "source type"},
    {"evidence class case", Edit::Replace, "/metadata/provenance/evidenceClass", "\"measured\"",
     "evidence class"},
    {"human review unknown", Edit::Replace, "/metadata/provenance/humanReview", "\"REVIEWED\"",
     "human review"},
    {"confidence above 1", Edit::Replace, "/metadata/provenance/confidence", "1.0000001",
     "confidence range"},
    {"confidence below 0", Edit::Replace, "/levels/0/provenance/confidence", "-0.1",
     "confidence range"},
    {"confidence as text", Edit::Replace, "/metadata/provenance/confidence", "\"0.5\"",
     "not a number"},
    {"recorded at lower-case z", Edit::Replace, "/metadata/provenance/recordedAt",
     "\"2024-02-29T08:15:00z\"", "not a timestamp"},
    {"blank provider", Edit::Replace, "/metadata/provenance/provider", "\" \\t\"", "blank text"},
    {"blank warning", Edit::Replace, "/metadata/provenance/warnings", "[\"ok\", \"\\u00a0\"]",
     "blank text"},
    {"warnings not a list", Edit::Replace, "/metadata/provenance/warnings", "\"x\"",
     "not an array"},
    {"source date without zone", Edit::Replace, "/metadata/provenance/sourceDate",
     "\"2024-02-20T00:00:00\"", "not a timestamp"},
    {"artifact lacks reference", Edit::Replace, "/metadata/provenance/artifact", "{}",
     "missing key"},
    {"artifact unknown key", Edit::Add, "/metadata/provenance/artifact/size", "1", "unknown key"},
    {"artifact blank checksum", Edit::Replace, "/metadata/provenance/artifact/checksum", "\"\"",
     "blank text"},
    {"license lacks attribution", Edit::Remove, "/metadata/provenance/license/attribution", "",
     "missing key"},
    {"license blank reference", Edit::Replace, "/metadata/provenance/license/reference", "\" \"",
     "blank text"},
    {"accuracy basis measured", Edit::Replace, "/metadata/provenance/accuracy/basis",
     "\"MEASURED\"", "accuracy basis"},
    {"accuracy negative", Edit::Replace, "/metadata/provenance/accuracy/horizontalMetres", "-0.1",
     "negative distance"},
    {"accuracy seven places", Edit::Replace, "/metadata/provenance/accuracy/verticalMetres",
     "0.0000001", "decimal places"},
    // Extensions.
    {"namespace without dot", Edit::Replace, "/metadata/extensions/0/namespace", "\"acme\"",
     "namespace"},
    {"namespace upper case", Edit::Replace, "/metadata/extensions/0/namespace", "\"Com.acme\"",
     "namespace"},
    {"version 0", Edit::Replace, "/metadata/extensions/0/version", "0", "integer range"},
    {"version double", Edit::Replace, "/metadata/extensions/0/version", "1.0", "not an integer"},
    {"extension value constructor", Edit::Replace, "/metadata/extensions/0/value",
     "{\"a\": [{\"constructor\": 1}]}", "forbidden key"},
    {"extension provenance", Edit::Replace, "/elements/1/extensions/1/provenance/humanReview",
     "\"NONE\"", "human review"},
    {"extension unknown key", Edit::Add, "/sites/0/extensions/0/notes", "1", "unknown key"},
    {"extension lacks value", Edit::Remove, "/sites/0/extensions/0/value", "", "missing key"},
    {"entity extensions not a list", Edit::Replace, "/levels/1/extensions", "null", "not an array"},
    // Entity rules common to every kind.
    {"entity not an object", Edit::Replace, "/spaces/1", "\"room\"", "not an object"},
    {"id with a leading dash", Edit::Replace, "/sites/0/id", "\"-S1\"", "not an identifier"},
    {"id not text", Edit::Replace, "/levels/0/id", "7", "not an identifier"},
    {"element holds a name", Edit::Add, "/elements/0/name", "\"Column\"", "unknown key"},
    {"site lacks timezone", Edit::Remove, "/sites/1/timezone", "", "missing key"},
    {"blank site name", Edit::Replace, "/sites/0/name", "\" \"", "blank text"},
    {"blank timezone", Edit::Replace, "/sites/0/timezone", "\"\"", "blank text"},
    {"site id not text", Edit::Replace, "/buildings/0/siteId", "1", "not a string"},
    {"blank building id", Edit::Replace, "/levels/0/buildingId", "\"\"", "blank text"},
    {"blank level id", Edit::Replace, "/spaces/0/levelId", "\"\\n\"", "blank text"},
    {"blank space id", Edit::Replace, "/elements/0/spaceId", "\" \"", "blank text"},
    {"blank host element", Edit::Replace, "/elements/1/hostElementId", "\"\"", "blank text"},
    {"blank asset definition id", Edit::Replace, "/assetInstances/0/assetDefinitionId", "\"\"",
     "blank text"},
    {"blank function", Edit::Replace, "/spaces/0/function", "\" \"", "blank text"},
    {"type not text", Edit::Replace, "/elements/0/type", "5", "not a string"},
    {"blank construction role", Edit::Replace, "/elements/2/constructionRole", "\"\"",
     "blank text"},
    {"blank attachment", Edit::Replace, "/assetDefinitions/0/attachment", "\"\"", "blank text"},
    {"blank optimization status", Edit::Replace, "/assetDefinitions/1/optimizationStatus",
     "\"\\u3000\"", "blank text"},
    // Sites and coordinate frames.
    {"frame unknown key", Edit::Add, "/sites/0/coordinateFrame/datum", "1", "unknown key"},
    {"internal unit meter", Edit::Replace, "/sites/0/coordinateFrame/internalUnit", "\"meter\"",
     "internal unit"},
    {"axis convention NED", Edit::Replace, "/sites/0/coordinateFrame/axisConvention", "\"NED\"",
     "axis convention"},
    {"blank source CRS", Edit::Replace, "/sites/0/coordinateFrame/sourceCrs", "\"\"", "blank text"},
    {"origin unknown key", Edit::Add, "/sites/0/coordinateFrame/origin/x", "1", "unknown key"},
    {"latitude above 90", Edit::Replace, "/sites/0/coordinateFrame/origin/latitude", "90.0000001",
     "angle range"},
    {"longitude below -180", Edit::Replace, "/sites/0/coordinateFrame/origin/longitude", "-180.5",
     "angle range"},
    {"latitude ten places", Edit::Replace, "/sites/0/coordinateFrame/origin/latitude",
     "12.1234567891", "decimal places"},
    {"origin elevation seven places", Edit::Replace,
     "/sites/0/coordinateFrame/origin/elevationMetres", "1.0000001", "decimal places"},
    {"frame scale zero", Edit::Replace, "/sites/0/coordinateFrame/localTransform/scale/z", "0",
     "not positive"},
    {"frame rotation 1e-10", Edit::Replace,
     "/sites/0/coordinateFrame/localTransform/rotationDegrees/y", "1e-10", "decimal places"},
    {"frame translation seven places", Edit::Replace,
     "/sites/0/coordinateFrame/localTransform/translationMetres/x", "0.1234567", "decimal places"},
    {"transform unknown key", Edit::Add, "/sites/1/coordinateFrame/localTransform/skew", "0",
     "unknown key"},
    {"north lacks reference", Edit::Remove, "/sites/1/coordinateFrame/north/reference", "",
     "missing key"},
    {"bearing 360", Edit::Replace, "/sites/0/coordinateFrame/north/bearingDegrees", "360",
     "bearing is 360"},
    {"bearing 360.0", Edit::Replace, "/sites/0/coordinateFrame/north/bearingDegrees", "360.0",
     "bearing is 360"},
    {"bearing ten places", Edit::Replace, "/sites/0/coordinateFrame/north/bearingDegrees",
     "359.9999999999", "decimal places"},
    {"bearing negative", Edit::Replace, "/sites/0/coordinateFrame/north/bearingDegrees", "-0.5",
     "angle range"},
    {"north confidence", Edit::Replace, "/sites/0/coordinateFrame/north/confidence", "1.5",
     "confidence range"},
    {"captured at hour 24", Edit::Replace, "/sites/0/coordinateFrame/north/capturedAt",
     "\"2024-02-29T24:00:00Z\"", "not a timestamp"},
    {"declination above 180", Edit::Replace, "/sites/0/coordinateFrame/north/declinationDegrees",
     "181", "angle range"},
    {"corrections not a list", Edit::Replace, "/sites/1/coordinateFrame/north/corrections", "{}",
     "not an array"},
    {"correction unknown key", Edit::Add, "/sites/0/coordinateFrame/north/corrections/0/by",
     "\"me\"", "unknown key"},
    {"correction applied at", Edit::Replace,
     "/sites/0/coordinateFrame/north/corrections/0/appliedAt", "\"yesterday\"", "not a timestamp"},
    {"correction degrees text", Edit::Replace,
     "/sites/0/coordinateFrame/north/corrections/1/correctionDegrees", "\"720\"", "not a number"},
    {"correction blank reason", Edit::Replace,
     "/sites/0/coordinateFrame/north/corrections/1/reason", "\"\"", "blank text"},
    // Polygons.
    {"polygon lacks holes", Edit::Remove, "/sites/0/boundary/holes", "", "missing key"},
    {"polygon point 1e-7", Edit::Replace, "/sites/0/boundary/outerRing/1/x", "1e-7",
     "decimal places"},
    {"polygon point seven places", Edit::Replace, "/spaces/0/boundary/outerRing/0/y", "0.1234567",
     "decimal places"},
    {"hole point with z", Edit::Add, "/sites/0/boundary/holes/0/0/z", "0", "unknown key"},
    {"hole not a list", Edit::Replace, "/sites/0/boundary/holes/1", "{}", "not an array"},
    {"footprint not an object", Edit::Replace, "/buildings/0/footprint", "[]", "not an object"},
    {"point coordinate text", Edit::Replace, "/buildings/0/footprint/outerRing/0/x", "\"5\"",
     "not a number"},
    // Terrain surfaces.
    {"vertex seven places", Edit::Replace, "/terrainSurfaces/0/vertices/0/z", "0.1234567",
     "decimal places"},
    {"vertex lacks z", Edit::Remove, "/terrainSurfaces/0/vertices/2/z", "", "missing key"},
    {"triangle with d", Edit::Add, "/terrainSurfaces/0/triangles/0/d", "3", "unknown key"},
    {"triangle negative", Edit::Replace, "/terrainSurfaces/0/triangles/0/a", "-1", "integer range"},
    {"triangle double", Edit::Replace, "/terrainSurfaces/0/triangles/0/c", "2.0", "not an integer"},
    {"breakline point lacks y", Edit::Remove, "/terrainSurfaces/0/breaklines/0/1/y", "",
     "missing key"},
    {"breaklines not nested", Edit::Replace, "/terrainSurfaces/1/breaklines", "[{}]",
     "not an array"},
    // Levels.
    {"elevation as text", Edit::Replace, "/levels/0/elevationMetres", "\"0\"", "not a number"},
    {"clear height zero", Edit::Replace, "/levels/0/clearHeightMetres", "0", "not positive"},
    {"slab negative", Edit::Replace, "/levels/1/slabThicknessMetres", "-0.25", "not positive"},
    {"slab seven places", Edit::Replace, "/levels/1/slabThicknessMetres", "0.0000001",
     "decimal places"},
    // Spaces.
    {"occupancy negative", Edit::Replace, "/spaces/0/occupancy", "-1", "integer range"},
    {"occupancy double", Edit::Replace, "/spaces/0/occupancy", "2.0", "not an integer"},
    {"occupancy above 2^63-1", Edit::Replace, "/spaces/0/occupancy", "9223372036854775808",
     "integer range"},
    {"adjacent ids blank", Edit::Replace, "/spaces/0/adjacentSpaceIds", "[\"\"]", "blank text"},
    {"vastu tags not a list", Edit::Replace, "/spaces/0/vastuTags", "\"ne\"", "not an array"},
    {"area zero", Edit::Replace, "/spaces/0/areaSquareMetres", "0", "not positive"},
    {"space clear height places", Edit::Replace, "/spaces/0/clearHeightMetres", "3.1234567",
     "decimal places"},
    {"space unknown key", Edit::Add, "/spaces/1/colour", "\"red\"", "unknown key"},
    // Elements and geometry.
    {"geometry unknown kind", Edit::Replace, "/elements/0/geometry/kind", "\"polygon\"",
     "geometry kind"},
    {"geometry kind not text", Edit::Replace, "/elements/0/geometry/kind", "1", "geometry kind"},
    {"geometry lacks kind", Edit::Remove, "/elements/0/geometry/kind", "", "geometry kind"},
    {"geometry not an object", Edit::Replace, "/elements/0/geometry", "\"point\"", "not an object"},
    {"point unknown key", Edit::Add, "/elements/0/geometry/radius", "1", "unknown key"},
    {"point position places", Edit::Replace, "/elements/0/geometry/position/x", "0.1234567",
     "decimal places"},
    {"linear lacks end", Edit::Remove, "/elements/1/geometry/end", "", "missing key"},
    {"linear height zero", Edit::Replace, "/elements/1/geometry/heightMetres", "0", "not positive"},
    {"linear thickness places", Edit::Replace, "/elements/1/geometry/thicknessMetres", "0.0500001",
     "decimal places"},
    {"surface thickness zero", Edit::Replace, "/elements/2/geometry/thicknessMetres", "0",
     "not positive"},
    {"surface boundary ring text", Edit::Replace, "/elements/2/geometry/boundary/outerRing",
     "\"x\"", "not an array"},
    {"surface elevation null", Edit::Replace, "/elements/3/geometry/elevationMetres", "null",
     "not a number"},
    {"surface holds segments", Edit::Add, "/elements/3/geometry/segments", "[]", "unknown key"},
    {"path without segments", Edit::Replace, "/elements/4/geometry/segments", "[]",
     "empty segments"},
    {"path segments not a list", Edit::Replace, "/elements/4/geometry/segments", "{}",
     "not an array"},
    {"segment unknown kind", Edit::Replace, "/elements/4/geometry/segments/0/kind", "\"curve\"",
     "segment kind"},
    {"line segment unknown key", Edit::Add, "/elements/4/geometry/segments/0/center", "{}",
     "unknown key"},
    {"arc clockwise text", Edit::Replace, "/elements/4/geometry/segments/1/clockwise", "\"true\"",
     "not a boolean"},
    {"arc radius zero", Edit::Replace, "/elements/4/geometry/segments/1/radiusMetres", "0",
     "not positive"},
    {"arc angle ten places", Edit::Replace, "/elements/4/geometry/segments/1/startAngleDegrees",
     "0.1234567891", "decimal places"},
    {"arc lacks end angle", Edit::Remove, "/elements/4/geometry/segments/1/endAngleDegrees", "",
     "missing key"},
    {"path height zero", Edit::Replace, "/elements/4/geometry/heightMetres", "0", "not positive"},
    {"element tags blank", Edit::Replace, "/elements/0/semanticTags", "[\" \"]", "blank text"},
    // Asset definitions and instances.
    {"dimension zero", Edit::Replace, "/assetDefinitions/0/dimensionsMetres/x", "0",
     "not positive"},
    {"dimension places", Edit::Replace, "/assetDefinitions/0/dimensionsMetres/y", "0.1234567",
     "decimal places"},
    {"definition lacks tags", Edit::Remove, "/assetDefinitions/1/semanticTags", "", "missing key"},
    {"instance scale negative", Edit::Replace, "/assetInstances/1/transform/scale/x", "-1",
     "not positive"},
    {"instance rotation places", Edit::Replace, "/assetInstances/0/transform/rotationDegrees/z",
     "0.1234567891", "decimal places"},
    {"clearance places", Edit::Replace, "/assetInstances/0/clearanceMetres/x", "0.0000001",
     "decimal places"},
    {"material override blank slot", Edit::Replace, "/assetInstances/0/materialOverrides/0/slot",
     "\"\"", "blank text"},
    {"material override unknown key", Edit::Add, "/assetInstances/0/materialOverrides/0/tint", "1",
     "unknown key"},
    // Order of ids within one collection.
    {"ids descending", Edit::Replace, "/sites/1/id", "\"S0\"", "id order"},
    {"ids equal", Edit::Replace, "/sites/1/id", "\"S1\"", "id order"},
    {"prefix after longer id", Edit::Replace, "/spaces/1/id", "\"room\"", "id order"},
    // Forbidden keys where the tables leave values open.
    {"proto in vertical datum", Edit::Replace, "/sites/0/coordinateFrame/verticalDatum",
     "{\"__proto__\": 1}", "forbidden key"},
    {"prototype in variant", Edit::Replace, "/assetInstances/0/variant", "{\"prototype\": 0}",
     "forbidden key"},
    {"constructor in organization", Edit::Replace, "/metadata/organizationId",
     "[{\"constructor\": {}}]", "forbidden key"},
    {"proto in north source", Edit::Replace, "/sites/0/coordinateFrame/north/source",
     "{\"a\": {\"__proto__\": null}}", "forbidden key"},
};

// Every row is meant to break one rule and keep the others, so the reported rule does not depend
// on the order of the checks. Latitude 90.0000001 has seven decimal places where nine are allowed,
// so only its range is wrong; bearing 359.9999999999 is below 360, so only its ten places are
// wrong. Keep to this when adding rows.
TEST(SnapshotValidation, EachMutationFailsItsRule) {
  const json::Value reference = reference_snapshot();
  // Some rows pin a limit from its far side. A bearing of 360 or 360.0 has a rule of its own,
  // while -0.5 breaks the angle range and 0.0 is accepted below, so bearings start at 0 and stop
  // short of 360. An occupancy of 9223372036854775808 is one above the largest signed 64-bit value
  // and fails by range; 2.0 fails because it is not an integer at all.
  for (const Mutation& row : kMutations) {
    SCOPED_TRACE(row.name);
    // A deep copy for each row. Edits made on a shared document would add up, and a later row
    // could then fail because of an earlier one.
    json::Value snapshot = reference;
    testing::apply_edit(snapshot, row.edit, row.pointer, row.value);
    const auto result = validate(snapshot);
    // ASSERT, because error() on the next line may be read only from a failed result. It ends the
    // whole test, so the rows after the first wrongly accepted one do not run. A mistyped pointer
    // ends here as well: apply_edit records its failure and returns, and the unedited snapshot
    // then passes validation.
    ASSERT_FALSE(result);
    // Comparing the rule shows that the snapshot failed for the intended reason. Without it, a row
    // could go on passing after its own rule was lost, as long as some other check refused the
    // edit.
    EXPECT_EQ(result.error().rule, row.rule);
  }
}

// Edits that stay within the rules.
const Mutation kAccepted[] = {
    {"owner id absent", Edit::Remove, "/metadata/ownerId", "", ""},
    {"owner id null", Edit::Replace, "/metadata/ownerId", "null", ""},
    {"owner id not text", Edit::Replace, "/metadata/ownerId", "5", ""},
    {"organization absent", Edit::Remove, "/metadata/organizationId", "", ""},
    {"title of one space", Edit::Replace, "/metadata/title", "\" \"", ""},
    {"two-byte locale", Edit::Replace, "/metadata/locale", "\"en\"", ""},
    {"bearing 0.0", Edit::Replace, "/sites/0/coordinateFrame/north/bearingDegrees", "0.0", ""},
    {"latitude -90", Edit::Replace, "/sites/0/coordinateFrame/origin/latitude", "-90", ""},
    {"trailing zeros are free", Edit::Replace, "/sites/0/boundary/outerRing/1/x", "2.500000000000",
     ""},
    {"six places", Edit::Replace, "/sites/0/boundary/outerRing/1/x", "0.123456", ""},
    {"rotation 1e-9", Edit::Replace, "/assetInstances/0/transform/rotationDegrees/x", "1e-9", ""},
    {"scale with 17 digits", Edit::Replace, "/assetInstances/0/transform/scale/y",
     "0.30000000000000004", ""},
    {"large exponent has no places", Edit::Replace, "/levels/0/elevationMetres", "1e21", ""},
    {"negative elevation", Edit::Replace, "/levels/1/elevationMetres", "-12.5", ""},
    {"triangle beyond vertices", Edit::Replace, "/terrainSurfaces/1/triangles",
     "[{\"a\": 0, \"b\": 1, \"c\": 9223372036854775807}]", ""},
    {"terrain without name", Edit::Remove, "/terrainSurfaces/0/name", "", ""},
    {"correction of 720", Edit::Replace,
     "/sites/0/coordinateFrame/north/corrections/1/correctionDegrees", "-720.5", ""},
    {"confidence integer 0", Edit::Replace, "/metadata/provenance/confidence", "0", ""},
    {"confidence many places", Edit::Replace, "/metadata/provenance/confidence",
     "0.123456789012345", ""},
    {"accuracy distance 0.0", Edit::Replace, "/metadata/provenance/accuracy/horizontalMetres",
     "0.0", ""},
    {"open values hold anything", Edit::Replace, "/assetDefinitions/0/collisionShape",
     "[1, {\"Constructor\": 2, \"__proto\": 3, \"x\": \"__proto__\"}]", ""},
    {"reference to nothing", Edit::Replace, "/elements/0/spaceId", "\"no-such-space\"", ""},
    {"version 2^63-1", Edit::Replace, "/metadata/extensions/0/version", "9223372036854775807", ""},
};

// These rows mark the near side of the limits and the things the validator leaves alone. A space
// reference that names nothing and a triangle index past the last vertex both pass, so references
// are not looked up here. An absent, null or numeric owner id passes, although another owner's
// text is refused.
TEST(SnapshotValidation, EditsWithinTheRulesPass) {
  const json::Value reference = reference_snapshot();
  // Many rows pair with one in the table above. A rotation of 1e-9 has nine places and passes
  // where 1e-10 has ten and fails; a locale of two bytes passes where one byte fails. A title of
  // one space passes although a blank site name does not, since a title need only be non-empty.
  // The coordinate 2.500000000000 passes the limit of six places because its trailing zeros do not
  // count.
  for (const Mutation& row : kAccepted) {
    SCOPED_TRACE(row.name);
    json::Value snapshot = reference;
    testing::apply_edit(snapshot, row.edit, row.pointer, row.value);
    const auto result = validate(snapshot);
    // The rule is read only when validation failed, since a successful result holds no error.
    // EXPECT lets the remaining rows run, so one run shows every edit that is wrongly refused.
    EXPECT_TRUE(result) << (result ? "" : result.error().rule);
  }
}

// Every word of every vocabulary, written out: a word missing from the
// validator's (or the records') table fails here.
struct Vocabulary {
  // The place in the reference where each word is tried in turn. It must already hold a value, as
  // the edit is a Replace.
  const char* pointer;
  std::vector<const char*> words;
};

// This test notices only missing words. That other words are refused is shown by near misses in
// the mutation table, such as "Metre", "metres" and "mixed_use".
TEST(SnapshotValidation, EveryWordOfEachVocabularyPasses) {
  // The lists differ even where they look alike. The accuracy basis takes only ESTIMATED and
  // DECLARED, though evidenceClass also knows MEASURED, and the mutation table has a row that
  // expects MEASURED to fail as a basis.
  const std::vector<Vocabulary> vocabularies = {
      {"/metadata/displayUnitPreference", {"foot", "inch", "metre", "centimetre", "millimetre"}},
      {"/metadata/propertyProgram",
       {"farm", "plot", "office", "retail", "campus", "custom", "factory", "apartment", "warehouse",
        "mixed-use", "residential", "hospitality", "institutional"}},
      {"/metadata/provenance/sourceType",
       {"manual", "survey", "import", "derived", "provider", "ai-inference", "device-capture"}},
      {"/metadata/provenance/evidenceClass",
       {"ESTIMATED", "INFERRED", "DECLARED", "MEASURED", "SURVEYED", "UNKNOWN"}},
      {"/metadata/provenance/humanReview", {"UNCONFIRMED", "CONFIRMED", "CORRECTED"}},
      {"/metadata/provenance/accuracy/basis", {"ESTIMATED", "DECLARED"}},
  };
  const json::Value reference = reference_snapshot();
  for (const Vocabulary& vocabulary : vocabularies) {
    for (const char* word : vocabulary.words) {
      SCOPED_TRACE(std::string(vocabulary.pointer) + " = " + word);
      json::Value snapshot = reference;
      // The words are stored bare, but apply_edit parses its value as JSON, so quotes are added
      // here: farm becomes "farm". Without them the text could not be read and the edit would
      // store null.
      testing::apply_edit(snapshot, Edit::Replace, vocabulary.pointer,
                          "\"" + std::string(word) + "\"");
      const auto result = validate(snapshot);
      EXPECT_TRUE(result) << (result ? "" : result.error().rule);
    }
  }
}

// Copies a complete site from the reference and changes only its id. Every other rule for sites
// stays satisfied, so a list built from these copies can fail only by its ids.
json::Value site_with_id(const json::Value& reference, std::string_view id) {
  json::Value site = reference["sites"][1];
  site["id"] = std::string(id);
  return site;
}

// Ids must rise strictly, which makes them unique as well: in a strictly rising list, comparing
// neighbours is enough to find any duplicate.
TEST(SnapshotValidation, IdsAscendByBytesWithinEachCollection) {
  const json::Value reference = reference_snapshot();
  struct Case {
    std::vector<std::string_view> ids;
    bool passes;
  };
  // A shorter id comes before a longer one that begins with it, so "a" then "a-1" passes and the
  // reverse fails. "B" is 0x42 and "a" is 0x61, hence "B" first. In the last row the first three
  // ids rise and only the final step from "c" to "b" breaks the order, so the check must reach the
  // end of the list.
  const Case cases[] = {
      {{"a", "a-1"}, true}, {{"a-1", "a"}, false},
      {{"a", "a"}, false},  {{"B", "a"}, true},  // upper case sorts first by bytes
      {{"a", "B"}, false},  {{"a", "b", "c", "b"}, false},
  };
  for (const Case& c : cases) {
    json::Value snapshot = reference;
    // Replaces all sites of the reference. The buildings keep their siteId values even if no such
    // site is left, which does no harm because references are not looked up.
    snapshot["sites"] = json::Value::array();
    for (const std::string_view id : c.ids)
      snapshot["sites"].push_back(site_with_id(reference, id));
    EXPECT_EQ(static_cast<bool>(validate(snapshot)), c.passes) << ::testing::PrintToString(c.ids);
  }
  // The same id in two collections is no conflict (the reference holds a site
  // and a building "S1").
  ASSERT_EQ(reference["sites"][0]["id"], reference["buildings"][0]["id"]);
}

// A parsed number no longer knows how it was written, so its places are counted on the shortest
// text that reads back as the same value. Zeros at the end of the input therefore never count.
TEST(SnapshotValidation, FractionDigitsAreCountedOnTheShortestText) {
  struct Case {
    // JSON text, so that each number takes the same route through the reader as one in a snapshot
    // and becomes an integer or a double there.
    const char* number;
    // The limit is inclusive: a number with exactly this many places is within it.
    int limit;
    bool within;
  };
  // Worked through: 2.50 is 2.5 and has one place. 1.5e-7 is 0.00000015, one digit after the point
  // plus seven from the exponent, so eight places: limit 7 fails and 8 passes. 5e-324, the
  // smallest positive double, has 324. A large positive exponent moves the point past all digits,
  // so 1.7976931348623157e308 has none. The sign plays no part: -0.000001 has six.
  const Case cases[] = {
      {"2.50", 1, true},
      {"0.1234567", 6, false},
      {"0.1234567", 7, true},
      {"1.5e-7", 7, false},
      {"1.5e-7", 8, true},
      {"1e21", 0, true},
      {"123456789012", 0, true},
      {"-3", 0, true},
      {"1E-6", 6, true},
      {"0.30000000000000004", 16, false},
      {"0.30000000000000004", 17, true},
      {"5e-324", 323, false},
      {"5e-324", 324, true},
      {"1.7976931348623157e308", 0, true},
      {"100.000", 0, true},
      {"-0.000001", 6, true},
      {"-0.0000001", 6, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fraction_digits_within(parse(c.number), c.limit), c.within)
        << c.number << " within " << c.limit;
  }
}

// The same entity rules, reached without a snapshot around them: validate_entity is told the
// collection by name, while validate_collection_entity reads that name and the entity from a
// payload.
TEST(SnapshotValidation, SingleEntitiesAndEntityPayloads) {
  const json::Value reference = reference_snapshot();
  for (const std::string_view collection : kCollectionKeys) {
    // Indexing a const array is not checked, so the reference must hold at least one entity in
    // every collection.
    const json::Value& first = reference[std::string(collection)][0];
    EXPECT_TRUE(validate_entity(collection, first)) << collection;
    // An entity of one kind is no entity of the next.
    const std::string_view other = collection == "sites" ? "buildings" : "sites";
    // A site is tried as a building and every other entity as a site, so the name given is never
    // the entity's own. This shows that the collection name really selects the rules.
    EXPECT_FALSE(validate_entity(other, first)) << collection;
  }
  // "rooms" is not a collection name, though the entity itself is a valid space. The error is read
  // without a check first, so this line relies on the call failing.
  EXPECT_EQ(validate_entity("rooms", reference["spaces"][0]).error().rule, "unknown collection");

  // The second argument of the calls below is the key under which the payload holds its entity,
  // not a collection name.
  json::Value payload = {{"collection", "levels"}, {"entity", reference["levels"][0]}};
  EXPECT_TRUE(validate_collection_entity(payload, "entity"));
  // The payload has no "after" key. Its absence must be reported as an error instead of passing as
  // nothing to check.
  EXPECT_EQ(validate_collection_entity(payload, "after").error().rule, "missing key");
  // Breaks the entity while the payload around it stays well formed. A thickness must be positive,
  // so refusing 0 shows that the entity's own rules are applied and not just the presence of the
  // key.
  payload["entity"]["slabThicknessMetres"] = 0;
  EXPECT_FALSE(validate_collection_entity(payload, "entity"));
  // The thickness is still 0 from the step above, so the payload now has two faults. The expected
  // rule shows that the collection is judged first, which it has to be, since it decides which
  // rules the entity must meet.
  payload["collection"] = 3;
  EXPECT_EQ(validate_collection_entity(payload, "entity").error().rule, "unknown collection");
}

TEST(SnapshotValidation, NamespaceLengthIsAtMost253Bytes) {
  const json::Value reference = reference_snapshot();
  // The longest accepted length and the first refused one, which together fix the limit exactly.
  for (const std::size_t length : {std::size_t{253}, std::size_t{254}}) {
    json::Value snapshot = reference;
    // "a." takes two bytes and the letters fill the rest, 251 of them for a length of 253. The dot
    // is needed because a namespace without one is refused anyway; with it, length is the only
    // thing that can differ between the two runs.
    snapshot["metadata"]["extensions"][0]["namespace"] = "a." + std::string(length - 2, 'b');
    EXPECT_EQ(static_cast<bool>(validate(snapshot)), length == 253) << length;
  }
}

// The object has one value of each sort the text helper must tell apart: a number, text with
// spaces around it, and text made of spaces only.
TEST(SnapshotValidation, KeyHelpers) {
  const json::Value object = parse(R"({"a": 1, "b": " x ", "c": "  "})");
  constexpr std::string_view abc[] = {"a", "b", "c"};
  constexpr std::string_view ab[] = {"a", "b"};
  constexpr std::string_view cd[] = {"c", "d"};
  EXPECT_TRUE(check_exact_keys(object, abc));
  // An exact match allows no extra key: "c" is in the object but not in the list.
  EXPECT_FALSE(check_exact_keys(object, ab));
  // The first list holds the required keys and the second the optional ones, so the missing "d"
  // does no harm here. With the lists swapped on the next line "d" becomes required and the same
  // object fails.
  EXPECT_TRUE(check_allowed_keys(object, ab, cd));
  EXPECT_FALSE(check_allowed_keys(object, cd, ab));
  // Spaces around the text are allowed as long as something else is there. The three refusals
  // below are text of spaces only, a value that is not text, and a key that is absent.
  EXPECT_TRUE(require_nonblank_text(object, "b"));
  EXPECT_FALSE(require_nonblank_text(object, "c"));
  EXPECT_FALSE(require_nonblank_text(object, "a"));
  EXPECT_FALSE(require_nonblank_text(object, "z"));
}

}  // namespace
}  // namespace vk::spatial
