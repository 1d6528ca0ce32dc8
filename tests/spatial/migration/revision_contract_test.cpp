/*
 * Pits valid first revisions of a migrated project against the contract they must meet, then
 * breaks them one point at a time. A scenario goes to the generator; its snapshot is parsed back
 * into the backup, its project input becomes the stored project, and the two are kept with the
 * run's binding in one bundle. From there an input is read out of JSON and checked against that
 * bundle: untouched it must pass, edited it must fail with kValidation. The last test goes through
 * stored rows instead, which must read back to an input that passes the same checks, while a row
 * whose JSON cannot be read answers kIntegrity.
 */
#include "spatial/migration/revision_contract.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "spatial/migration/conversion_checks.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "spatial/records.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/revisions.hpp"

namespace vk::migration {
namespace {

using spatial::SpatialRevisionAppendInput;
using testing::generate_revision;
using testing::GeneratedRevision;
using testing::revision_scenario;

// A second floor plan: a shop whose id needs canonicalising, with a passage,
// an unhosted door and no furniture, and an outline of 12.19 x 9.14 m.
const std::string kShopPlan = R"({
  "id": "plan/7", "version": 1, "units": "m", "scale": 1, "northHeading": 0,
  "northConfidence": "unset", "propertyType": "shop",
  "outline": [{"x": 0, "y": 0}, {"x": 12.19, "y": 0}, {"x": 12.19, "y": 9.14}, {"x": 0, "y": 9.14}],
  "rooms": [],
  "walls": [{"id": "w1", "from": {"x": 0, "y": 0}, "to": {"x": 12.19, "y": 0}}],
  "openings": [{"id": "p1", "kind": "passage", "center": {"x": 3, "y": 3}},
               {"id": "d1", "kind": "door", "center": {"x": 6, "y": 4}}],
  "source": "roomplan", "capturedAt": "2023-11-05T08:00:00Z"
})";

// A third plan with what the shop plan lacks: a scale of 2 instead of 1, a triangular outline, no
// walls or openings at all, and a capture time written with the offset +01:00 instead of Z.
const std::string kLandPlan = R"({
  "id": "plot-1", "version": 1, "units": "m", "scale": 2, "northHeading": 90,
  "northConfidence": "low", "propertyType": "land",
  "outline": [{"x": 0, "y": 0}, {"x": 20, "y": 0}, {"x": 20, "y": 20}],
  "rooms": [], "walls": [], "openings": [],
  "source": "manual", "capturedAt": "2022-01-01T00:00:00+01:00"
})";

// The run's project as the project create input describes it.
store::SpatialProject project_of(const json::Value& input) {
  store::SpatialProject project;
  project.id = input.at("projectId").get<std::string>();
  project.owner_id = input.at("ownerId").get<std::string>();
  // Without the member organization_id stays unset. The contract tells an unset organisation from
  // a given one, so the field must not be filled with a substitute.
  if (input.contains("organizationId"))
    project.organization_id = input.at("organizationId").get<std::string>();
  project.title = input.at("title").get<std::string>();
  project.property_program = input.at("propertyProgram").get<std::string>();
  project.locale = input.at("locale").get<std::string>();
  project.display_unit = input.at("displayUnit").get<std::string>();
  project.created_at = input.at("createdAt").get<std::string>();
  // The create input is read for one time only, so a project just created carries it as both.
  project.updated_at = project.created_at;
  return project;
}

// One generated revision with everything check_migration_revision compares it to. The tests hold
// it const and edit copies of generated.input, so one Golden serves many cases.
struct Golden {
  GeneratedRevision generated;
  ParsedPreMigrationSnapshot backup;
  store::SpatialProject project;
  MigrationRunBinding binding;
};

// Runs the generator once and derives the other members from its result. Since the function
// returns a value it can use EXPECT but not ASSERT; a failed parse is recorded, the backup stays
// empty, and the caller still gets a Golden.
Golden golden(json::Value request) {
  Golden g;
  g.generated = generate_revision(request);
  // The backup is what the migration's own parser makes of the snapshot text and its checksum, so
  // the tests also cover the path from the generator's text to the parsed sources.
  auto parsed = parse_pre_migration_snapshot(g.generated.snapshot, g.generated.checksum);
  EXPECT_TRUE(parsed.has_value());
  if (parsed) g.backup = std::move(*parsed);
  // A request the generator could not serve leaves no object here, and project_of would look for
  // members that are not there. The tests assert on generated.input for the same reason.
  if (g.generated.project.is_object()) g.project = project_of(g.generated.project);
  // Takes the owner and project id from the project filled in just above, so it has to come after
  // it. The run id is run-1 in each scenario; the matching backup id, backup-1, is passed by
  // check().
  g.binding = {g.project.owner_id, "run-1", g.generated.inventory_checksum, g.project.id};
  return g;
}

// A value the visitor refuses is recorded as a failure with its error and yields an empty input.
// An edit in the breach test must therefore still be readable: one the visitor refused would fail
// the test here instead of passing for a breach of the contract.
SpatialRevisionAppendInput read_input(const json::Value& value) {
  auto input = spatial::visit_revision_append_input(value);
  EXPECT_TRUE(input.has_value()) << (input ? "" : input.error());
  return input ? std::move(*input) : SpatialRevisionAppendInput{};
}

// The project is a parameter of its own, although g holds one, so that a test can set the golden
// binding and backup against an altered project.
spatial::SpatialResult<void> check(const Golden& g, const json::Value& input_value,
                                   const store::SpatialProject& project) {
  return check_migration_revision(g.binding, read_input(input_value), project, "backup-1",
                                  g.backup);
}

// The order counts, because the tests pick scenarios by index: 0 has every source, 1 is the shop,
// 2 is the land.
std::vector<std::pair<std::string, json::Value>> scenarios() {
  json::Value full = revision_scenario(testing::base_floor_plan_text());
  // Each legacy key gets its valid text here, the remedy checklist included. The land scenario
  // gives that one key its malformed text, so the two reports can show it under different
  // dispositions.
  for (const auto& texts : testing::legacy_texts())
    full["sources"][std::string(texts.key)] = {{"text", texts.valid}};
  json::Value record = {
      {"key", "3d"}, {"dataUrl", "data:image/jpeg;base64,BBBB"}, {"savedAt", 1700000000000}};
  // The capture database is described by a list of records, where the other sources added here
  // carry a text.
  full["sources"]["indexeddb:velkor-vastu/captures"] = {{"records", json::Value::array({record})}};
  json::Value shop = revision_scenario(kShopPlan, {"vk-vastu-ayadi-dims", "vk-vastu-property"});
  json::Value land = revision_scenario(kLandPlan, {"vk-vastu-dosha-placements", "vk-vastu-cad"});
  for (const auto& texts : testing::legacy_texts()) {
    if (texts.key == "vk-vastu-remedy-checklist")
      land["sources"][std::string(texts.key)] = {{"text", texts.malformed}};
  }
  // The shop belongs to an organisation and the land to an owner whose id has a blank inside, so
  // the optional organisation and an unusual but valid owner id both go through the whole check.
  return {{"every source", json::Value{{"scenario", full}}},
          {"shop", json::Value{{"scenario", shop}, {"organizationId", "org-9"}}},
          {"land", json::Value{{"scenario", land}, {"ownerId", "owner 2"}}}};
}

// Compares two separate derivations of the same facts: what the generator reports about its
// scenario, and what is computed here from the parsed backup.
TEST(MigrationRevisionContract, GoldenRevisionsPassAndTheWarningsAgree) {
  for (auto& [name, request] : scenarios()) {
    SCOPED_TRACE(name);
    const Golden g = golden(request);
    // These two must be ASSERTs: the lines after them dereference floor_plan and read the input,
    // which a failed generation would leave empty.
    ASSERT_TRUE(g.generated.input.is_object());
    ASSERT_TRUE(g.backup.floor_plan.has_value());
    EXPECT_EQ(collect_conversion_warnings(*g.backup.floor_plan), g.generated.warnings);
    EXPECT_EQ(static_cast<std::int64_t>(g.backup.sources.size()), g.generated.present);
    const SpatialRevisionAppendInput input = read_input(g.generated.input);
    // Two checks have to accept the same input: the append rules, which know only owner, project
    // and input, and the migration check, which also knows the binding and the backup.
    EXPECT_TRUE(spatial::validate_revision_append(g.project.owner_id, g.project.id, input));
    EXPECT_TRUE(check(g, g.generated.input, g.project));
  }
  // The scenarios reach every disposition.
  const Golden full = golden(scenarios()[0].second);
  // Only scenarios 0 and 2 are searched, so the pairs expected below have to come from these two
  // reports.
  const Golden land = golden(scenarios()[2].second);
  std::vector<std::string> dispositions;
  for (const Golden* g : {&full, &land}) {
    for (const json::Value& entry : g->generated.input["migrationReport"]["sources"])
      dispositions.push_back(entry["disposition"].get<std::string>() + " " +
                             entry["sourceKey"].get<std::string>());
  }
  // Each text is a disposition, a blank and a source key, as joined above. The checklist is wanted
  // twice, as SKIPPED_AMBIGUOUS and as RECOVERY_ONLY, which is why the entries of both reports go
  // into one list.
  for (const char* expected :
       {"IMPORTED vk-vastu-floorplan", "SKIPPED_AMBIGUOUS vk-vastu-remedy-checklist",
        "RECOVERY_ONLY vk-vastu-remedy-checklist", "IMPORTED vk-vastu-3d-capture",
        "SKIPPED_AMBIGUOUS vk-vastu-dosha-placements"}) {
    EXPECT_NE(std::find(dispositions.begin(), dispositions.end(), expected), dispositions.end())
        << expected;
  }
}

using Edit = std::function<void(json::Value&)>;

// Returns a reference into the input so that an edit changes the entry in place. If no entry has
// the key, the failure is recorded and the input itself is returned, merely to have something to
// refer to; the test has failed by then, whatever the edit does next.
json::Value& report_entry(json::Value& input, std::string_view key) {
  for (json::Value& entry : input["migrationReport"]["sources"]) {
    if (entry["sourceKey"] == key) return entry;
  }
  ADD_FAILURE() << "no entry " << key;
  return input;
}

// Edits a fresh copy of the golden input for each case. Most values put in are well formed, so
// that a refusal has to come from comparing them with the run, the project or the backup.
TEST(MigrationRevisionContract, EachBreachIsValidation) {
  const Golden g = golden(scenarios()[0].second);
  ASSERT_TRUE(g.generated.input.is_object());
  // The right length, 63 + 1 = 64 digits, with only the case of the last one wrong. The lambda
  // that uses it captures it by reference, so it has to outlive the list of edits.
  const std::string upper_key = "legacy-vastu-initialize-" + std::string(63, 'a') + "A";
  const std::vector<std::pair<const char*, Edit>> edits{
      // metadata
      {"organizationId null",
       [](json::Value& i) { i["revision"]["snapshot"]["metadata"]["organizationId"] = nullptr; }},
      {"title other",
       [](json::Value& i) { i["revision"]["snapshot"]["metadata"]["title"] = "Other"; }},
      {"revision of another project",
       [](json::Value& i) { i["revision"]["projectId"] = "other-project"; }},
      {"metadata updatedAt other",
       [](json::Value& i) {
         // A well-formed time, so only its difference from the expected one can be refused.
         i["revision"]["snapshot"]["metadata"]["updatedAt"] = "2030-01-01T00:00:00Z";
       }},
      // contract
      {"createdAt in another notation",
       [](json::Value& i) {
         // Both times change together and still agree with each other, which leaves the notation
         // itself, here with a fraction of a second, as the breach.
         i["revision"]["createdAt"] = "2024-03-01T04:30:00.5Z";
         i["revision"]["snapshot"]["metadata"]["updatedAt"] = "2024-03-01T04:30:00.5Z";
       }},
      {"revision number 2", [](json::Value& i) { i["revision"]["revisionNumber"] = 2; }},
      {"verification MEASURED",
       [](json::Value& i) { i["revision"]["verificationState"] = "MEASURED"; }},
      {"another reason", [](json::Value& i) { i["revision"]["reason"] = "Import"; }},
      {"author of another id", [](json::Value& i) { i["revision"]["author"]["id"] = "someone"; }},
      {"two commands", [](json::Value& i) { i["commands"].push_back(i["commands"][0]); }},
      {"engine migrationVersion 1.0",
       [](json::Value& i) { i["engineProvenance"]["migrationVersion"] = 1.0; }},
      {"engine adapter other", [](json::Value& i) { i["engineProvenance"]["adapter"] = "v2"; }},
      {"engine extra member", [](json::Value& i) { i["engineProvenance"]["note"] = "x"; }},
      {"engine inventory other",
       [](json::Value& i) { i["engineProvenance"]["inventoryChecksum"] = std::string(64, '0'); }},
      {"idempotency key upper-case",
       [&](json::Value& i) { i["commands"][0]["idempotencyKey"] = upper_key; }},
      {"idempotency key of 63 digits",
       [](json::Value& i) {
         // One digit short, and the next case has one too many; with the upper-case key above they
         // pin the form to exactly 64 lower-case digits after the prefix.
         i["commands"][0]["idempotencyKey"] = "legacy-vastu-initialize-" + std::string(63, 'a');
       }},
      {"idempotency key of 65 digits",
       [](json::Value& i) {
         i["commands"][0]["idempotencyKey"] = "legacy-vastu-initialize-" + std::string(65, 'a');
       }},
      {"command type", [](json::Value& i) { i["commands"][0]["type"] = "snapshot.replace"; }},
      {"command device", [](json::Value& i) { i["commands"][0]["deviceId"] = "device-1"; }},
      {"command base hash",
       [](json::Value& i) { i["commands"][0]["baseRevisionHash"] = std::string(64, 'a'); }},
      {"command actor", [](json::Value& i) { i["commands"][0]["actor"]["kind"] = "user"; }},
      {"payload extra member", [](json::Value& i) { i["commands"][0]["payload"]["note"] = 1; }},
      {"payload snapshot differs",
       [](json::Value& i) { i["commands"][0]["payload"]["snapshot"]["metadata"]["title"] = "x"; }},
      {"snapshot unit meter",
       [](json::Value& i) {
         // The unit changes in the revision's snapshot and in the command's copy of it. Changing
         // one alone would be refused as a payload that differs, and the unit would go untested.
         i["revision"]["snapshot"]["metadata"]["displayUnitPreference"] = "meter";
         i["commands"][0]["payload"]["snapshot"] = i["revision"]["snapshot"];
       }},
      // report
      {"no report", [](json::Value& i) { i.erase("migrationReport"); }},
      {"report with adapter",
       [](json::Value& i) { i["migrationReport"]["adapter"] = "floorPlanV1ToSpatialProject"; }},
      {"report version 1.0",
       [](json::Value& i) { i["migrationReport"]["migrationVersion"] = 1.0; }},
      {"report of another backup",
       [](json::Value& i) { i["migrationReport"]["backupId"] = "backup-2"; }},
      {"report of another project",
       [](json::Value& i) { i["migrationReport"]["projectId"] = "p"; }},
      {"entry with an eighth member",
       [](json::Value& i) { i["migrationReport"]["sources"][1]["note"] = 1; }},
      {"sources in another order",
       [](json::Value& i) {
         // The entries themselves stay untouched, so a check that only looked each one up by key
         // would accept this; their order is part of the contract.
         std::swap(i["migrationReport"]["sources"][1], i["migrationReport"]["sources"][2]);
       }},
      {"one entry more",
       [](json::Value& i) {
         // The added entry is a copy of a valid one. Nothing in it is wrong by itself; there is
         // merely one entry more than there are sources.
         i["migrationReport"]["sources"].push_back(i["migrationReport"]["sources"][1]);
       }},
      {"floor-plan warnings reversed",
       [](json::Value& i) {
         // Reversing is a breach only if the list is not its own mirror image, so the plan has to
         // give at least two different warnings. With fewer the edit would change nothing and the
         // case would fail as accepted.
         json::Value& w = report_entry(i, kFloorPlanSourceKey)["warnings"];
         std::reverse(w.begin(), w.end());
       }},
      {"floor-plan warning twice",
       [](json::Value& i) {
         // The repeated warning is one the plan does give, so testing for membership would let it
         // through. The list has to match as a whole.
         json::Value& w = report_entry(i, kFloorPlanSourceKey)["warnings"];
         w.push_back(w.back());
       }},
      {"floor plan names an artifact",
       [](json::Value& i) {
         json::Value& d = report_entry(i, kFloorPlanSourceKey)["destination"];
         // The floor plan becomes the revision, while other imported sources become artifacts. One
         // member replaces the other, so the destination keeps its size and only the kind is
         // wrong.
         d.erase("revisionId");
         d["artifactId"] = "artifact-1";
       }},
      {"alternate geometry names the revision",
       [](json::Value& i) {
         json::Value& d = report_entry(i, "vk-vastu-plan")["destination"];
         d.erase("artifactId");
         // The converse of the floor-plan case above. The id is the right one for this revision,
         // so what is refused is that this source points to a revision at all.
         d["revisionId"] = i["revision"]["revisionId"];
       }},
      {"floor plan names another revision",
       [](json::Value& i) {
         // The id has the form of a UUID; it has to be refused for not being the revision this
         // input appends.
         report_entry(i, kFloorPlanSourceKey)["destination"]["revisionId"] =
             "01890a5d-ac96-7001-8000-000000000009";
       }},
      {"capture source imported without its warning",
       [](json::Value& i) {
         // An empty list is still a list, so the form of the entry stays valid and the absence of
         // the warning has to be noticed.
         report_entry(i, "vk-vastu-3d-capture")["warnings"] = json::Value::array();
       }},
      {"remedy checklist imported",
       [](json::Value& i) {
         json::Value& e = report_entry(i, "vk-vastu-remedy-checklist");
         e["disposition"] = "IMPORTED";
         // With an artifact id the entry is complete as an import. What remains to refuse is that
         // this source may not be imported, even though its text is valid in this scenario.
         e["destination"]["artifactId"] = "artifact-2";
       }},
      {"skipped entry with an artifact",
       [](json::Value& i) {
         // A skipped source was not carried over, so its destination may not name an artifact.
         report_entry(i, "vk-vastu-dosha-placements")["destination"]["artifactId"] = "a";
       }},
      {"recovery reference of another backup",
       [](json::Value& i) {
         // Must equal the backup id handed to the check, which is backup-1 here.
         report_entry(i, "vk-vastu-plan")["destination"]["recoveryReference"] = "b";
       }},
      {"artifact id with a control character",
       [](json::Value& i) {
         // The escape ends at the closing quote, so the id is two bytes long: the letter and the
         // byte 1.
         report_entry(i, "vk-vastu-plan")["destination"]["artifactId"] = "a\x01";
       }},
  };
  for (const auto& [name, edit] : edits) {
    SCOPED_TRACE(name);
    // A copy for each case, so no edit sees what an earlier one did.
    json::Value mutated = g.generated.input;
    edit(mutated);
    auto checked = check(g, mutated, g.project);
    // ASSERT, because error() may not be read from a success. The first edit wrongly accepted
    // therefore ends the test, and the trace names it.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error(), spatial::kValidation);
  }
  // The project's side of the metadata: an organisation the metadata lacks.
  store::SpatialProject organised = g.project;
  // The metadata cases above change the revision's side; here the project changes and the golden
  // input stays as it is.
  organised.organization_id = "org-1";
  EXPECT_FALSE(check(g, g.generated.input, organised));
  json::Value with_org = g.generated.input;
  with_org["revision"]["snapshot"]["metadata"]["organizationId"] = "org-1";
  // The command carries its own copy of the snapshot, which has to follow the change. That this
  // input then passes shows that the refusal before it came from the organisation alone.
  with_org["commands"][0]["payload"]["snapshot"] = with_org["revision"]["snapshot"];
  EXPECT_TRUE(check(g, with_org, organised));
  // Without a VALID floor plan no revision passes the contract.
  const SpatialRevisionAppendInput input = read_input(g.generated.input);
  std::vector<LegacySourceResult> malformed = g.backup.sources;
  // The floor plan is the first source of the backup, so front() reaches it here, and starting at
  // begin() + 1 drops it below.
  malformed.front().parsed_status = LegacyParsedStatus::Malformed;
  EXPECT_FALSE(
      check_migration_revision_contract(input, "backup-1", malformed, g.backup.inventory_checksum));
  std::vector<LegacySourceResult> absent(g.backup.sources.begin() + 1, g.backup.sources.end());
  EXPECT_FALSE(
      check_migration_revision_contract(input, "backup-1", absent, g.backup.inventory_checksum));
  // The same call with the sources unaltered passes, so the two refusals above are due to the
  // floor plan's entry.
  EXPECT_TRUE(check_migration_revision_contract(input, "backup-1", g.backup.sources,
                                                g.backup.inventory_checksum));
}

// Builds the stored row by hand from the prepared rows, without a database, and reads it back into
// an input.
TEST(MigrationRevisionContract, StoredRowsReadBackToTheInput) {
  const Golden g = golden(scenarios()[1].second);
  ASSERT_TRUE(g.generated.input.is_object());
  auto prepared = spatial::prepare_revision_rows(read_input(g.generated.input));
  ASSERT_TRUE(prepared.has_value());
  store::StoredRevision row;
  row.id = prepared->id;
  // The project id and the command ids are not copied from a prepared field: the first comes from
  // the project, the second is collected from the prepared commands in their order.
  row.project_id = g.project.id;
  row.revision_number = prepared->revision_number;
  row.schema_version = prepared->schema_version;
  row.content_hash = prepared->content_hash;
  row.normalized_snapshot_json = prepared->normalized_snapshot_json;
  row.ordered_command_ids = store::collect_command_ids(prepared->commands);
  row.verification_state = prepared->verification_state;
  row.provenance_digest = prepared->provenance_digest;
  row.engine_provenance_json = prepared->engine_provenance_json;
  row.author_json = prepared->author_json;
  row.reason = prepared->reason;
  row.migration_report_json = prepared->migration_report_json;
  row.created_at = prepared->created_at;
  auto input = revision_input_from_rows(row, prepared->commands);
  ASSERT_TRUE(input.has_value());
  // The input read back has to satisfy the same two checks as one that came straight from JSON, so
  // storing may lose nothing that they look at.
  EXPECT_TRUE(spatial::validate_revision_append(g.project.owner_id, g.project.id, *input));
  EXPECT_TRUE(check_migration_revision(g.binding, *input, g.project, "backup-1", g.backup));
  EXPECT_EQ(input->revision.ordered_command_ids, row.ordered_command_ids);

  // Each function spoils one stored text of the row or of its first command. Besides broken
  // syntax, the texts include some that a lenient reader would take: an author with the key kind
  // twice, a second value after the payload, and null where an actor is expected.
  const std::vector<std::pair<
      const char*, std::function<void(store::StoredRevision&, std::vector<store::StoredCommand>&)>>>
      breaks{
          {"snapshot", [](auto& r, auto&) { r.normalized_snapshot_json = "{"; }},
          {"engine provenance", [](auto& r, auto&) { r.engine_provenance_json = ""; }},
          {"report", [](auto& r, auto&) { r.migration_report_json = "[1,]"; }},
          {"author", [](auto& r, auto&) { r.author_json = R"({"kind":"a","kind":"b","id":"c"})"; }},
          {"command actor", [](auto&, auto& c) { c[0].actor_json = "null"; }},
          {"command payload", [](auto&, auto& c) { c[0].normalized_payload_json = "{} {}"; }},
      };
  for (const auto& [name, edit] : breaks) {
    SCOPED_TRACE(name);
    // The row and the commands are copied for each case, since an edit may touch either.
    store::StoredRevision broken = row;
    std::vector<store::StoredCommand> commands = prepared->commands;
    edit(broken, commands);
    auto read = revision_input_from_rows(broken, commands);
    ASSERT_FALSE(read.has_value());
    // kIntegrity and not kValidation: the fault lies in what is stored, not in what a caller sent.
    EXPECT_EQ(read.error(), spatial::kIntegrity);
  }
}

}  // namespace
}  // namespace vk::migration
