// Settling migration items through the router, on runs whose backups,
// revisions, reports and artifact inputs the Node generator makes.
#include "spatial/migration/item_transition.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "common/secret_text.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "store/migration_queries.hpp"
#include "store/project_queries.hpp"

namespace vk::migration::testing {
namespace {

using nlohmann::ordered_json;
using spatial::CallResult;
using spatial::kConflictJson;
using spatial::kLockedJson;
using spatial::kValidationJson;
using spatial::rejected;

constexpr std::string_view kTransition = "spatial_migration_item_transition";
constexpr std::string_view kUpdated = "2024-05-03T09:00:00Z";
constexpr std::string_view kFloorPlan = "vk-vastu-floorplan";
constexpr std::string_view kPlan = "vk-vastu-plan";
constexpr std::string_view kCad = "vk-vastu-cad";
constexpr std::string_view kProperty = "vk-vastu-property";
constexpr std::string_view kDosha = "vk-vastu-dosha-placements";
constexpr std::string_view kWorldJobs = "vk-vastu-world-jobs";
// The revision id of the generated revision, a version-7 UUID as the digit 7 opening its third
// group shows. WithAFloorPlanTheReportDecides asserts that the report names this same id.
constexpr std::string_view kRevisionId = "01890a5d-ac96-7001-8000-000000000001";

// Every source present, the CAD geometry unreadable: the floor plan, a
// MALFORMED source, attachments with and without warnings, artifacts.
const GeneratedRevision& full_revision() {
  // Generated once and shared. Tests must copy an entry before changing it, since the snapshot,
  // the report and the artifacts are all read from this one object.
  static const GeneratedRevision revision = [] {
    json::Value scenario = full_scenario();
    scenario["sources"][std::string(kCad)] = {{"text", legacy_texts()[2].malformed}};
    return generate_revision(json::Value{{"scenario", std::move(scenario)}});
  }();
  return revision;
}

// A floor plan that does not read, beside the image-overlay plan, a property
// classification and an IndexedDB capture.
const GeneratedSnapshot& without_floor_plan() {
  // The floor plan is present but cannot be parsed, which differs from a missing one: it still
  // gets an item that has to be settled.
  static const GeneratedSnapshot snapshot = [] {
    json::Value scenario = scenario_of({kPlan, kProperty}, "data:image/jpeg;base64,BBBB");
    scenario["sources"][std::string(kFloorPlan)] = {{"text", legacy_texts()[0].malformed}};
    return generate_snapshot(scenario);
  }();
  return snapshot;
}

// The snapshot entry of `key`.
const json::Value& source_of(const json::Value& snapshot, std::string_view key) {
  // Returns a reference into the snapshot, so the snapshot must outlive it. An unknown key fails
  // the test and yields a static null value, which keeps the reference valid.
  for (const json::Value& entry : snapshot.at("sources")) {
    if (entry.at("sourceKey") == key) return entry;
  }
  ADD_FAILURE() << "no source " << key;
  static const json::Value none;
  return none;
}

// The report entry of `key`.
const json::Value& report_entry(const GeneratedRevision& revision, std::string_view key) {
  for (const json::Value& entry : revision.input.at("migrationReport").at("sources")) {
    if (entry.at("sourceKey") == key) return entry;
  }
  ADD_FAILURE() << "no report entry " << key;
  static const json::Value none;
  return none;
}

// The artifact put input of `key` the generator made.
const json::Value& artifact_input(const GeneratedRevision& revision, std::string_view key) {
  // Artifacts are matched by the source key inside their payload, as their place in the list says
  // nothing about their source.
  for (const json::Value& input : revision.artifacts) {
    if (input.at("payload").at("sourceKey") == key) return input;
  }
  ADD_FAILURE() << "no artifact of " << key;
  static const json::Value none;
  return none;
}

// A transition input for the item of `source` (a snapshot entry).
json::Value input_for(const json::Value& source, std::string_view next, json::Value destination,
                      json::Value warnings, std::string_view updated = kUpdated) {
  const std::string key = source.at("sourceKey").get<std::string>();
  const std::string checksum = source.at("sourceChecksum").get<std::string>();
  json::Value input = json::Value::object();
  input["ownerId"] = kOwner;
  // The id comes from run, source key and checksum, so an input can be built for an item that was
  // never recorded. Several cases use this to ask for an item that does not exist.
  input["itemId"] = store::migration_item_id(kRun, key, checksum);
  input["expectedStatus"] = "PENDING";
  input["nextStatus"] = next;
  input["destination"] = std::move(destination);
  input["warnings"] = std::move(warnings);
  input["updatedAt"] = updated;
  return input;
}

// The input that repeats what the report says of `key`.
json::Value input_from_report(const GeneratedRevision& revision, std::string_view key) {
  // The disposition becomes the next status; destination and warnings are passed on unchanged. The
  // tests then alter one part at a time to show that a departure from the report is refused.
  const json::Value& entry = report_entry(revision, key);
  return input_for(source_of(revision.snapshot, key), entry.at("disposition").get<std::string>(),
                   entry.at("destination"), entry.at("warnings"));
}

// Works on a copy, so the base input stays usable for the next case and calls can be nested.
json::Value with(json::Value input, std::string_view key, json::Value value) {
  input[std::string(key)] = std::move(value);
  return input;
}

// The settled item as the interface must see it, written here with
// nlohmann's writer: fields in record order, the destination's keys sorted.
std::string settled(const json::Value& input, const json::Value& source) {
  // The answer is compared as text, so the order of assignment here is the order of fields the
  // command must write.
  ordered_json item;
  item["id"] = input.at("itemId");
  item["runId"] = kRun;
  item["sourceKey"] = source.at("sourceKey");
  item["sourceChecksum"] = source.at("sourceChecksum");
  item["status"] = input.at("nextStatus");
  // Dumping the plain value writes its keys sorted, and the ordered parse keeps that order. A
  // destination built with recoveryReference before artifactId therefore comes out with artifactId
  // first.
  item["destination"] = ordered_json::parse(input.at("destination").dump());
  item["warnings"] = ordered_json::parse(input.at("warnings").dump());
  item["updatedAt"] = input.at("updatedAt");
  return item.dump();
}

// Leads a run through the router up to the point where items can be settled, and counts row
// updates so that a repeat that answers correctly but writes again is noticed. The helpers need an
// unlocked repository.
class MigrationItemTransitionTest : public MigrationCommandTest {
 protected:
  CallResult transition(const json::Value& input, std::string_view window = "main") {
    return call(kTransition, {{"input", input}}, window);
  }

  // Begins the run of `snapshot`, stores its backup and records one PENDING
  // item per present source, in order.
  void run_with_items(const GeneratedSnapshot& snapshot) {
    // The order is required: the backup needs its run, and item recording is refused until the
    // backup is stored.
    begin_run(snapshot);
    ASSERT_TRUE(store_backup(store_input(snapshot)));
    record_items(snapshot.snapshot);
  }
  void record_items(const json::Value& snapshot) {
    // Follows the order of the snapshot, because recording an earlier source after a later one is
    // a conflict.
    for (const json::Value& source : snapshot.at("sources")) {
      // Only present sources can be recorded; a missing one would be refused and end the setup.
      if (source.at("readStatus") != "PRESENT") continue;
      json::Value item = json::Value::object();
      item["ownerId"] = kOwner;
      item["runId"] = kRun;
      item["sourceKey"] = source.at("sourceKey");
      item["sourceChecksum"] = source.at("sourceChecksum");
      item["status"] = "PENDING";
      item["updatedAt"] = kCreated;
      const CallResult recorded = call("spatial_migration_item_record", {{"input", item}});
      ASSERT_TRUE(recorded) << recorded.error();
    }
  }

  // The full revision's run: begun, backed up, project created, revision
  // appended (PROJECT_CREATED), every item recorded.
  void run_with_revision() {
    const GeneratedRevision& revision = full_revision();
    // Repackages the revision's own snapshot so that run_with_items() can be reused. The report
    // and the items then speak of the same checksums.
    const GeneratedSnapshot snapshot{revision.snapshot, revision.checksum,
                                     revision.inventory_checksum, revision.present};
    // An ASSERT that fails inside the helper would only leave the helper; this wrapper stops the
    // setup here too.
    ASSERT_NO_FATAL_FAILURE(run_with_items(snapshot));
    json::Value create = json::Value::object();
    create["ownerId"] = kOwner;
    create["runId"] = kRun;
    create["inventoryChecksum"] = revision.inventory_checksum;
    create["project"] = revision.project;
    create["updatedAt"] = kUpdated;
    ASSERT_TRUE(call("spatial_migration_project_create", {{"input", create}}));
    // The revision is appended to the project created just above, under the same owner, run and
    // inventory checksum.
    const CallResult appended = call("spatial_migration_revision_append",
                                     {{"access", access()}, {"input", revision.input}});
    ASSERT_TRUE(appended) << appended.error();
  }
  // The four values that the revision and artifact commands take beside their input. They describe
  // the full revision only, so these helpers do not fit a run made from another snapshot.
  [[nodiscard]] static json::Value access() {
    return {{"ownerId", kOwner},
            {"runId", kRun},
            {"inventoryChecksum", full_revision().inventory_checksum},
            {"projectId", full_revision().project.at("projectId")}};
  }
  CallResult put_artifact(std::string_view key) {
    return call("spatial_migration_artifact_put",
                {{"access", access()}, {"input", artifact_input(full_revision(), key)}});
  }
  // Writes the stage straight into the run and so passes over the rules for advancing it. This
  // lets a test move a run back to an earlier stage and check the stage on its own.
  void set_stage(std::string_view stage) { set_run(kRun, "stage = '" + std::string(stage) + "'"); }

  // Counts every write to the items table from now on.
  void count_item_writes() {
    exec("CREATE TABLE test_item_writes (n INTEGER)");
    // Fires for each updated row, even when the values stay the same, but not for inserts.
    // Recording items therefore does not count, while a repeat that rewrites an identical row
    // does.
    exec(
        "CREATE TRIGGER test_item_write AFTER UPDATE ON spatial_migration_items BEGIN "
        "INSERT INTO test_item_writes VALUES (1); END");
  }
  std::string item_writes() { return query("SELECT COUNT(*) FROM test_item_writes"); }

  // Sends an accepted input twice: both answers are the settled item, the
  // row is written once, another updatedAt is a conflict.
  void expect_settles(const json::Value& input, const json::Value& source) {
    // Takes the count beforehand, so the check holds for an increase of one wherever it stands in
    // a test. count_item_writes() must have run first, since it creates the table read here.
    const std::string writes = item_writes();
    const CallResult expected(settled(input, source));
    EXPECT_EQ(transition(input), expected);
    EXPECT_EQ(transition(input), expected);
    EXPECT_EQ(std::stoi(item_writes()), std::stoi(writes) + 1);
    // A settled item accepts only the identical request; a changed timestamp alone makes it a
    // conflict.
    EXPECT_EQ(transition(with(input, "updatedAt", "2024-05-04T09:00:00Z")),
              rejected(kConflictJson));
  }
  std::string status_of(const json::Value& input) {
    return query("SELECT status FROM spatial_migration_items WHERE id = '" +
                 input.at("itemId").get<std::string>() + "'");
  }
};

// The input rules run before the repository lock: with the repository
// locked, an input that breaks one is VALIDATION, one that keeps them all
// meets the lock.
TEST_F(MigrationItemTransitionTest, InputRulesComeBeforeAnyLock) {
  // The checksum is invented and no item has this id. That does not matter while the repository is
  // locked, because no case gets as far as looking up a row.
  const json::Value source = {{"sourceKey", kPlan}, {"sourceChecksum", std::string(64, 'c')}};
  const json::Value reference = {{"recoveryReference", kBackup}};
  const json::Value revision = {{"recoveryReference", kBackup}, {"revisionId", kRevisionId}};
  const json::Value artifact = {{"recoveryReference", kBackup}, {"artifactId", "artifact-1"}};
  // The two accepted inputs from which most cases are made by changing a field or two, so that the
  // answer can be traced to that change.
  const json::Value imported = input_for(source, "IMPORTED", revision, json::Value::array());
  const json::Value recovery =
      input_for(source, "RECOVERY_ONLY", reference, json::Value::array({"W"}));
  std::string upper = imported.at("itemId").get<std::string>();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // 24 bytes of {"recoveryReference":""} around the text.
  const auto reference_of = [](std::size_t size) {
    // For 131072 bytes the text has 131048 letters. The size must be at least 24, or the unsigned
    // subtraction would wrap round to a huge length.
    return json::Value{{"recoveryReference", std::string(size - 24, 'r')}};
  };
  // The cases hold references to these two strings, so they must be declared before the table and
  // live as long as it does.
  const std::string locked(kLockedJson);
  const std::string invalid(kValidationJson);
  struct Case {
    const char* name;
    json::Value input;
    const std::string& answer;
  };
  // A locked answer means the input passed the rules. Null and an empty array of warnings are
  // different: RECOVERY_ONLY passes with an empty array and fails with null, while IMPORTED passes
  // with null. For size, the JSON around the text counts as well: 131072 letters in an array make
  // 131076 bytes.
  const Case cases[] = {
      {"IMPORTED as a revision", imported, locked},
      {"IMPORTED as an artifact", with(imported, "destination", artifact), locked},
      {"RECOVERY_ONLY", recovery, locked},
      {"SKIPPED_AMBIGUOUS with no warning", with(recovery, "warnings", json::Value::array()),
       locked},
      {"IMPORTED without warnings", with(imported, "warnings", nullptr), locked},
      {"owner of 256 bytes", with(imported, "ownerId", std::string(256, 'o')), locked},
      {"destination of 131072 bytes", with(recovery, "destination", reference_of(131072)), locked},
      {"expected pending", with(imported, "expectedStatus", "pending"), invalid},
      {"expected IMPORTED", with(imported, "expectedStatus", "IMPORTED"), invalid},
      {"next PENDING", with(imported, "nextStatus", "PENDING"), invalid},
      {"next imported", with(imported, "nextStatus", "imported"), invalid},
      {"upper-case item id", with(imported, "itemId", upper), invalid},
      {"owner of 257 bytes", with(imported, "ownerId", std::string(257, 'o')), invalid},
      {"owner with a trailing space", with(imported, "ownerId", "owner-1 "), invalid},
      {"updatedAt without time", with(imported, "updatedAt", "2024-05-03"), invalid},
      {"IMPORTED naming a revision and an artifact",
       with(imported, "destination", with(revision, "artifactId", "artifact-1")), invalid},
      {"IMPORTED with a blank revision id",
       with(imported, "destination", with(reference, "revisionId", "   ")), invalid},
      {"IMPORTED with a revision id that is no text",
       with(imported, "destination", with(reference, "revisionId", 7)), invalid},
      {"IMPORTED with only a recovery reference", with(imported, "destination", reference),
       invalid},
      {"IMPORTED with a version-4 revision id",
       with(imported, "destination",
            with(reference, "revisionId", "01890a5d-ac96-4001-8000-000000000001")),
       invalid},
      {"IMPORTED with an untrimmed artifact id",
       with(imported, "destination", with(reference, "artifactId", " artifact-1")), invalid},
      {"IMPORTED with another second key",
       with(imported, "destination", with(reference, "other", "artifact-1")), invalid},
      {"RECOVERY_ONLY with an artifact id", with(recovery, "destination", artifact), invalid},
      {"RECOVERY_ONLY without warnings", with(recovery, "warnings", nullptr), invalid},
      {"SKIPPED_AMBIGUOUS without warnings",
       with(with(recovery, "nextStatus", "SKIPPED_AMBIGUOUS"), "warnings", nullptr), invalid},
      {"no destination", with(imported, "destination", nullptr), invalid},
      {"a destination that is no object",
       with(recovery, "destination", json::Value::array({reference})), invalid},
      {"a blank recovery reference",
       with(recovery, "destination", json::Value{{"recoveryReference", "\u3000 "}}), invalid},
      {"a recovery reference that is no text",
       with(recovery, "destination", json::Value{{"recoveryReference", 1}}), invalid},
      {"destination of 131073 bytes", with(recovery, "destination", reference_of(131073)), invalid},
      {"warnings of more than 131072 bytes",
       with(recovery, "warnings", json::Value::array({std::string(131072, 'w')})), invalid},
      {"a warning that is no text", with(recovery, "warnings", json::Value::array({1})), invalid},
      {"warnings that are no array", with(recovery, "warnings", "W"), invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transition(c.input), rejected(c.answer));
  }
  // With the repository open, an input that passes the rules looks for its
  // item.
  unlock();
  // An item that is not found gives the same VALIDATION answer as a broken rule. That is why the
  // table above runs against a locked repository, where the two outcomes can be told apart.
  EXPECT_EQ(transition(imported), rejected(kValidationJson));
  EXPECT_EQ(transition(imported, "call-1"), rejected(kLockedJson));
}

TEST_F(MigrationItemTransitionTest, TheInputReadsAsAnObjectOrAnArrayOfSeven) {
  const json::Value source = {{"sourceKey", kPlan}, {"sourceChecksum", std::string(64, 'c')}};
  const json::Value input = input_for(source, "RECOVERY_ONLY", {{"recoveryReference", kBackup}},
                                      json::Value::array({"W"}));
  const auto args_error = [](std::string_view cause) {
    return spatial::invalid_args("input", kTransition, cause);
  };
  json::Value array = json::Value::array();
  // The keys are listed by hand because the array form is positional, and walking the object would
  // give its keys in sorted order.
  for (const char* key : {"ownerId", "itemId", "expectedStatus", "nextStatus", "destination",
                          "warnings", "updatedAt"})
    array.push_back(input.at(key));
  json::Value six = array;
  six.erase(six.size() - 1);
  json::Value eight = array;
  eight.push_back(nullptr);
  json::Value missing = input;
  missing.erase("updatedAt");
  // Destination and warnings may be absent without a reading error, unlike updatedAt. The input
  // then fails the rules, as RECOVERY_ONLY needs both.
  json::Value left_out = input;
  left_out.erase("destination");
  left_out.erase("warnings");

  // The locked answer shows that the array was read and passed the input rules, just as the object
  // form would.
  EXPECT_EQ(transition(array), rejected(kLockedJson));
  EXPECT_EQ(transition(left_out), rejected(kValidationJson));
  EXPECT_EQ(
      transition(six),
      args_error("invalid length 6, expected struct MigrationItemTransitionInput with 7 elements"));
  EXPECT_EQ(transition(eight), args_error("invalid length 8, expected fewer elements in array"));
  EXPECT_EQ(transition(missing), args_error("missing field `updatedAt`"));
  const CallResult extra = transition(with(input, "other", 1));
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().find("unknown field `other`"), std::string::npos) << extra.error();
}

// Without a valid floor plan every item is kept in the backup alone: an
// attachment as SKIPPED_AMBIGUOUS, any other as RECOVERY_ONLY, each with
// NO_VALID_FLOORPLAN beside its own warnings; nothing else is accepted.
TEST_F(MigrationItemTransitionTest, WithoutAFloorPlanOnlyTheBackupHoldsTheSources) {
  const GeneratedSnapshot& snapshot = without_floor_plan();
  // Floor plan, plan, property and capture. The malformed floor plan counts, because being present
  // and being readable are separate facts.
  ASSERT_EQ(snapshot.present, 4);
  ASSERT_EQ(source_of(snapshot.snapshot, kFloorPlan).at("parsedStatus"), "MALFORMED");
  unlock();
  ASSERT_NO_FATAL_FAILURE(run_with_items(snapshot));
  // Starts the counter once the items exist; from here on the tally covers the transitions alone.
  count_item_writes();
  const json::Value reference = {{"recoveryReference", kBackup}};
  const json::Value floor_plan = source_of(snapshot.snapshot, kFloorPlan);
  const json::Value property = source_of(snapshot.snapshot, kProperty);
  const json::Value plan = source_of(snapshot.snapshot, kPlan);
  const json::Value no_plan = json::Value::array({"NO_VALID_FLOORPLAN"});
  // The order is part of the evidence: the run's warning stands before the source's own, and the
  // reverse order is among the refused cases.
  const json::Value floor_plan_warnings =
      json::Value::array({"NO_VALID_FLOORPLAN", "PARSE_FAILED"});

  struct Case {
    const char* name;
    json::Value input;
  };
  // Each of these is well formed, so the refusal comes from comparing it with the backup and the
  // item. Most differ from an accepted input in one respect, such as a trailing space in the
  // recovery reference.
  const Case refused[] = {
      {"the property kept for recovery", input_for(property, "RECOVERY_ONLY", reference, no_plan)},
      {"the property without its warning",
       input_for(property, "SKIPPED_AMBIGUOUS", reference, json::Value::array())},
      {"the property imported",
       input_for(property, "IMPORTED", {{"recoveryReference", kBackup}, {"artifactId", "a"}},
                 no_plan)},
      {"the floor plan skipped",
       input_for(floor_plan, "SKIPPED_AMBIGUOUS", reference, floor_plan_warnings)},
      {"the floor plan's warnings in another order",
       input_for(floor_plan, "RECOVERY_ONLY", reference,
                 json::Value::array({"PARSE_FAILED", "NO_VALID_FLOORPLAN"}))},
      {"the floor plan's own warning alone",
       input_for(floor_plan, "RECOVERY_ONLY", reference, json::Value::array({"PARSE_FAILED"}))},
      {"the floor plan imported as a revision",
       input_for(floor_plan, "IMPORTED",
                 {{"recoveryReference", kBackup}, {"revisionId", kRevisionId}},
                 floor_plan_warnings)},
      {"a warning twice",
       input_for(plan, "RECOVERY_ONLY", reference,
                 json::Value::array({"NO_VALID_FLOORPLAN", "NO_VALID_FLOORPLAN"}))},
      {"a recovery reference with a trailing space",
       input_for(plan, "RECOVERY_ONLY", {{"recoveryReference", std::string(kBackup) + " "}},
                 no_plan)},
      {"another backup",
       input_for(plan, "RECOVERY_ONLY", {{"recoveryReference", "backup-2"}}, no_plan)},
      {"another owner",
       with(input_for(plan, "RECOVERY_ONLY", reference, no_plan), "ownerId", "owner-2")},
      {"an item of a missing source",
       input_for(source_of(snapshot.snapshot, kCad), "RECOVERY_ONLY", reference, no_plan)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transition(c.input), rejected(kValidationJson));
  }
  // The refused inputs updated no row, so the items are still PENDING for the accepted ones below.
  EXPECT_EQ(item_writes(), "0");

  struct Accepted {
    std::string_view key;
    json::Value input;
  };
  // The property is settled before the floor plan, which shows that settling, unlike recording,
  // need not follow the order of the registry.
  const Accepted accepted[] = {
      {kProperty, input_for(property, "SKIPPED_AMBIGUOUS", reference, no_plan)},
      {kFloorPlan, input_for(floor_plan, "RECOVERY_ONLY", reference, floor_plan_warnings)},
      {kPlan, input_for(plan, "RECOVERY_ONLY", reference, no_plan)},
  };
  for (const Accepted& a : accepted) {
    SCOPED_TRACE(a.key);
    expect_settles(a.input, source_of(snapshot.snapshot, a.key));
  }
  // Settled items move no further.
  EXPECT_EQ(transition(input_for(plan, "SKIPPED_AMBIGUOUS", reference, no_plan)),
            rejected(kValidationJson));
  EXPECT_EQ(item_writes(), "3");
  // Reads the columns themselves, since the answers alone would not show that the destination and
  // warnings were stored as compact JSON with the warnings in order.
  EXPECT_EQ(query("SELECT destination_json || ' ' || warning_json FROM spatial_migration_items "
                  "WHERE source_key = 'vk-vastu-floorplan'"),
            R"({"recoveryReference":"backup-1"} ["NO_VALID_FLOORPLAN","PARSE_FAILED"])");

  // A rolled-back run, or one whose backup is gone, admits nothing, not even
  // an identical repeat.
  set_run(kRun, "resolution = 'ROLLED_BACK'");
  // Entry 2 is the plan, settled above, so without the rollback this identical repeat would
  // succeed.
  EXPECT_EQ(transition(accepted[2].input), rejected(kValidationJson));
  set_run(kRun, "resolution = 'ACTIVE'");
  // Making the run active again brings back the settled answer, so the refusal came from the
  // resolution and did not touch the item.
  EXPECT_EQ(transition(accepted[2].input), CallResult(settled(accepted[2].input, plan)));
  exec("DELETE FROM spatial_migration_backups");
  EXPECT_EQ(transition(accepted[2].input), rejected(kValidationJson));
}

// With the floor plan the report is the evidence, one row per kind of
// source: its disposition, destination and warnings exactly, and for an
// artifact the stored artifact of the source.
TEST_F(MigrationItemTransitionTest, WithAFloorPlanTheReportDecides) {
  const GeneratedRevision& revision = full_revision();
  ASSERT_TRUE(revision.input.is_object());
  // These checks fix what the cases below rely on: the unreadable CAD source is for recovery, the
  // dosha placements are skipped, and the floor plan has two warnings that can be swapped.
  ASSERT_EQ(report_entry(revision, kCad).at("disposition"), "RECOVERY_ONLY");
  ASSERT_EQ(report_entry(revision, kDosha).at("disposition"), "SKIPPED_AMBIGUOUS");
  ASSERT_GE(report_entry(revision, kFloorPlan).at("warnings").size(), 2U);
  unlock();
  ASSERT_NO_FATAL_FAILURE(run_with_revision());
  count_item_writes();

  const json::Value floor_plan = input_from_report(revision, kFloorPlan);
  ASSERT_EQ(floor_plan.at("destination").at("revisionId"), kRevisionId);
  // Each variant starts from the report's own floor plan input and changes one detail, so the
  // comparison has to be exact in order, number and text.
  json::Value reordered = floor_plan;
  std::swap(reordered["warnings"][0], reordered["warnings"][1]);
  json::Value doubled = floor_plan;
  doubled["warnings"].push_back(doubled["warnings"][0]);
  json::Value trailing = floor_plan;
  trailing["destination"]["recoveryReference"] = std::string(kBackup) + " ";
  json::Value other_revision = floor_plan;
  // Only the last digit differs. The id is still a well-formed version-7 UUID, so it passes the
  // input rules and is refused because the report names another revision.
  other_revision["destination"]["revisionId"] = "01890a5d-ac96-7001-8000-000000000002";
  struct Case {
    const char* name;
    json::Value input;
  };
  const Case refused[] = {
      {"warnings in another order", reordered},
      {"a warning twice", doubled},
      {"no warnings", with(floor_plan, "warnings", nullptr)},
      {"a recovery reference with a trailing space", trailing},
      {"another revision", other_revision},
      {"the floor plan kept for recovery", with(with(floor_plan, "nextStatus", "RECOVERY_ONLY"),
                                                "destination", {{"recoveryReference", kBackup}})},
      {"the MALFORMED source skipped",
       with(input_from_report(revision, kCad), "nextStatus", "SKIPPED_AMBIGUOUS")},
      {"the dosha placements without their warning",
       with(input_from_report(revision, kDosha), "warnings", json::Value::array())},
      {"another owner", with(floor_plan, "ownerId", "owner-2")},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transition(c.input), rejected(kValidationJson));
  }
  // Nothing has been written, so the same items can be settled from the unchanged report next.
  EXPECT_EQ(item_writes(), "0");

  // The revision and the report settle these at PROJECT_CREATED already.
  for (const std::string_view key : {kFloorPlan, kCad, kDosha}) {
    // One source for each outcome: imported as a revision, kept for recovery, and skipped. None of
    // them depends on an artifact.
    SCOPED_TRACE(key);
    expect_settles(input_from_report(revision, key), source_of(revision.snapshot, key));
  }

  // An artifact-backed source needs its artifact, stored through the run at
  // REVISIONS_IMPORTED or later.
  const json::Value plan = input_from_report(revision, kPlan);
  ASSERT_EQ(plan.at("destination").at("artifactId"), "artifact-vk-vastu-plan");
  // Asked at two stages with no artifact stored, so that the later stage alone is shown not to be
  // enough.
  EXPECT_EQ(transition(plan), rejected(kValidationJson)) << "not stored";
  set_stage("REVISIONS_IMPORTED");
  EXPECT_EQ(transition(plan), rejected(kValidationJson)) << "not stored";
  ASSERT_TRUE(put_artifact(kPlan));
  ASSERT_TRUE(put_artifact(kWorldJobs));
  // Moves the run back with the artifact already stored. The stage is now the only thing that
  // stands in the way, which tests it apart from the artifact.
  set_stage("PROJECT_CREATED");
  EXPECT_EQ(transition(plan), rejected(kValidationJson)) << "the run not yet past the revision";
  set_stage("ARTIFACTS_IMPORTED");
  expect_settles(plan, source_of(revision.snapshot, kPlan));
  // Once the legacy side is hidden the artifact is the owner's own and opens
  // with its own key version.
  set_stage("LEGACY_HIDDEN");
  expect_settles(input_from_report(revision, kWorldJobs), source_of(revision.snapshot, kWorldJobs));
  // Three items settled from the report and two from artifacts; the refused attempts for the plan
  // added nothing.
  EXPECT_EQ(item_writes(), "5");

  // The property is still PENDING while the floor plan is settled, so the rollback is tried
  // against both a first transition and an identical repeat.
  const json::Value property = input_from_report(revision, kProperty);
  set_run(kRun, "resolution = 'ROLLED_BACK'");
  EXPECT_EQ(transition(floor_plan), rejected(kValidationJson));
  EXPECT_EQ(transition(property), rejected(kValidationJson));
  EXPECT_EQ(item_writes(), "5");
}

// The artifact must still carry the backed-up value of its source: one whose
// payload was sealed again with another value is refused, though it opens.
TEST_F(MigrationItemTransitionTest, AnArtifactResealedWithAnotherValueIsNoEvidence) {
  const GeneratedRevision& revision = full_revision();
  unlock();
  ASSERT_NO_FATAL_FAILURE(run_with_revision());
  set_stage("REVISIONS_IMPORTED");
  ASSERT_TRUE(put_artifact(kWorldJobs));
  // The second artifact stays untouched and serves as the control at the end: it must still settle
  // its item, so the refusal cannot come from the setup.
  ASSERT_TRUE(put_artifact(kPlan));

  // Copies the generator's input and changes only the payload value. The artifact keeps its id and
  // source key, so nothing but the content can give the change away.
  json::Value changed = artifact_input(revision, kWorldJobs);
  changed["payload"]["value"] = json::Value::parse(R"([{"id":2,"state":"done"}])");
  ASSERT_NE(changed["payload"]["value"], artifact_input(revision, kWorldJobs)["payload"]["value"]);
  // Goes through the command's own reader to get the typed input that the sealing function takes.
  auto input = spatial::deserialize_artifact_put_input(changed);
  ASSERT_TRUE(input);
  const std::string project_id = revision.project.at("projectId").get<std::string>();
  std::optional<store::ProjectKeyEnvelope> envelope;
  with_store([&](store::Connection& connection) {
    // The result is wrapped twice: the load can fail, and it can find no envelope. Both are
    // checked before the envelope is moved out for use after the callback.
    auto loaded = store::load_current_envelope(connection, kOwner, project_id);
    ASSERT_TRUE(loaded && *loaded);
    envelope = std::move(**loaded);
  });
  ASSERT_TRUE(envelope);
  std::optional<store::StoredArtifact> sealed;
  {
    // The hold on the state ends with this block, before the row is written through with_store().
    // The sealed row is moved out because it is needed after that.
    auto hold = spatial::lock_spatial_state(state());
    auto row = spatial::seal_artifact_row(**hold, *input, *envelope);
    ASSERT_TRUE(row);
    sealed = std::move(*row);
  }
  with_store([&](store::Connection& connection) {
    // Nonce, ciphertext and checksum are replaced together, since they come from one sealing; with
    // a mixture the artifact would no longer open, and the test would not reach the comparison of
    // values. The spans point into the sealed row, which must stay alive during the call.
    store::testing::sql(connection,
                        "UPDATE spatial_artifacts SET nonce = ?1, ciphertext = ?2, "
                        "ciphertext_checksum = ?3 WHERE id = ?4",
                        {std::span<const std::uint8_t>(sealed->nonce),
                         std::span<const std::uint8_t>(sealed->ciphertext),
                         sealed->ciphertext_checksum, sealed->id});
  });
  // The artifact still opens and reads with the new value.
  set_stage("LEGACY_HIDDEN");
  // Proves the premise of the test: the changed artifact decrypts and returns the new value.
  // Without this, the refusals below could be mere failures to open it.
  const CallResult read =
      call("spatial_artifact_get", {{"ownerId", kOwner}, {"artifactId", changed.at("artifactId")}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_NE(read->find(R"({"id":2,"state":"done"})"), std::string::npos) << *read;

  // Tries the transition on both sides of the hiding of the legacy data, so that the value is
  // shown to be compared whether the artifact still belongs to the run or is already the owner's
  // own.
  for (const std::string_view stage : {"REVISIONS_IMPORTED", "LEGACY_HIDDEN"}) {
    SCOPED_TRACE(stage);
    set_stage(stage);
    EXPECT_EQ(transition(input_from_report(revision, kWorldJobs)), rejected(kValidationJson));
  }
  // The row itself is read as well, since a refusal in the answer does not prove that the item
  // stayed as it was.
  EXPECT_EQ(status_of(input_from_report(revision, kWorldJobs)), "PENDING");
  // An untouched artifact still settles its item.
  EXPECT_TRUE(transition(input_from_report(revision, kPlan)));
}

}  // namespace
}  // namespace vk::migration::testing
