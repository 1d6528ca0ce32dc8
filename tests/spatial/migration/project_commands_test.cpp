// Project creation and the migration revision append through the router, on
// runs whose backups and revisions the Node generator makes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json/canonical.hpp"
#include "json/reader.hpp"
#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/migration_revision_fixture.hpp"
#include "spatial/snapshot_digest.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;
using spatial::kConflictJson;
using spatial::kValidationJson;
using spatial::rejected;

// The default updatedAt of a create request and the default updated_at of the run that created_run
// expects. The two must be the same value, since the first creation stores the request's time on
// the run.
constexpr std::string_view kProjectCreated = "2024-05-03T09:00:00Z";

// A plan with propertyType land and empty rooms, walls and openings. The generator is expected to
// turn it into a project of program plot. shop_plan edits this text, so the quoted word land must
// stay in it.
const std::string kLandPlan = R"({
  "id": "plot-1", "version": 1, "units": "m", "scale": 2, "northHeading": 90,
  "northConfidence": "low", "propertyType": "land",
  "outline": [{"x": 0, "y": 0}, {"x": 20, "y": 0}, {"x": 20, "y": 20}],
  "rooms": [], "walls": [], "openings": [],
  "source": "manual", "capturedAt": "2022-01-01T00:00:00+01:00"
})";

std::string shop_plan() {
  // The 6 covers the four letters and both quotes of the property type. If the quoted word were
  // gone from kLandPlan, find would give npos and replace would throw, so the shop case cannot
  // silently run on a land plan.
  std::string text = kLandPlan;
  text.replace(text.find("\"land\""), 6, "\"shop\"");
  return text;
}

// Generated once per floor plan: node costs a process each.
const GeneratedRevision& home_revision() {
  // Built on the first call and shared by the tests in this process, hence const. A test that
  // wants a variant copies revision.input or builds a new request and edits that.
  static const GeneratedRevision revision = generate_revision(json::Value{
      {"scenario", revision_scenario(base_floor_plan_text(), {"vk-vastu-plan", "vk-vastu-property",
                                                              "vk-vastu-remedy-checklist"})}});
  return revision;
}

GeneratedSnapshot as_snapshot(const GeneratedRevision& revision) {
  return {revision.snapshot, revision.checksum, revision.inventory_checksum, revision.present};
}

// The digests and the payload of `input` made to agree with its snapshot
// again after an edit, as the interface would send it.
void redigest(json::Value& input) {
  // The edit must already be in revision.snapshot, because the payload's snapshot is overwritten
  // from there. The order matters: the payload hash needs the new payload, and the content hash
  // takes the new provenance digest. With stale digests, a refusal could come from the mismatch
  // instead of from the edit under test.
  json::Value& revision = input["revision"];
  json::Value& command = input["commands"][0];
  command["payload"]["snapshot"] = revision["snapshot"];
  command["payloadHash"] = *json::canonical_sha256_hex(command["payload"]);
  const std::string provenance = *spatial::compute_provenance_digest(revision["snapshot"]);
  revision["provenanceDigest"] = provenance;
  const std::vector<std::string> ids{command["commandId"].get<std::string>()};
  revision["contentHash"] =
      *spatial::compute_content_hash(std::nullopt, revision["snapshot"], ids, "DRAFT", provenance);
}

class MigrationProjectTest : public MigrationCommandTest {
 protected:
  CallResult create(nlohmann::json input) {
    return call("spatial_migration_project_create", {{"input", std::move(input)}});
  }
  CallResult append(const nlohmann::json& access, nlohmann::json input) {
    return call("spatial_migration_revision_append",
                {{"access", access}, {"input", std::move(input)}});
  }

  // The outer ownerId comes from the project itself, so both agree until a test edits
  // input["project"] alone. That is how the refused cases set one project field against the rest
  // of the request.
  static nlohmann::json create_input(const GeneratedRevision& revision,
                                     std::string_view updated = kProjectCreated,
                                     std::string_view run_id = kRun) {
    nlohmann::json input = nlohmann::json::object();
    input["ownerId"] = revision.project.at("ownerId");
    input["runId"] = run_id;
    input["inventoryChecksum"] = revision.inventory_checksum;
    input["project"] = revision.project;
    input["updatedAt"] = updated;
    return input;
  }
  // The identity part of an append request, kept apart from the revision input. Tests change a
  // single entry, such as runId or projectId, to point the same input at another run or project.
  static nlohmann::json access(const GeneratedRevision& revision, std::string_view run_id = kRun) {
    return {{"ownerId", revision.project.at("ownerId")},
            {"runId", run_id},
            {"inventoryChecksum", revision.inventory_checksum},
            {"projectId", revision.project.at("projectId")}};
  }

  // The run begun and backed up, at BACKUP_COMPLETE.
  void backed_up(const GeneratedRevision& revision, std::string_view run_id = kRun) {
    const GeneratedSnapshot snapshot = as_snapshot(revision);
    begin_run(snapshot, std::nullopt, run_id);
    // Each run gets its own backup id, so several runs can be stored in one test: run-land-project
    // is backed up as backup-run-land-project, while the default run keeps kBackup.
    const std::string backup_id =
        run_id == kRun ? std::string(kBackup) : "backup-" + std::string(run_id);
    // In a helper, a failed ASSERT ends only the helper. The calling test goes on and fails again
    // at its own checks.
    ASSERT_TRUE(store_backup(store_input(snapshot, backup_id, kCreated, kOwner, run_id)));
  }

  // The run as stored after the project creation.
  static RunView created_run(const GeneratedRevision& revision, std::string_view stage,
                             std::string_view updated = kProjectCreated) {
    // The id stays at RunView's default here. A caller that uses another run id has to set it
    // afterwards, as the land and shop loop does.
    RunView run;
    run.project_id = revision.project.at("projectId").get<std::string>();
    run.inventory_checksum = revision.inventory_checksum;
    run.source_count = revision.present;
    run.stage = std::string(stage);
    run.updated_at = std::string(updated);
    return run;
  }

  // Checks a create answer: the run as given, the project as the input.
  static void expect_created(const CallResult& answer, const RunView& run,
                             const json::Value& project) {
    // The macro evaluates the streamed error() only when the assertion fails, so it is not read
    // from an answer that holds a value.
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const auto value = json::read_json(*answer);
    ASSERT_TRUE(value.has_value());
    ASSERT_EQ(value->size(), 2U);
    EXPECT_EQ(value->at("run"), *json::read_json(run.json()));
    const json::Value& stored = value->at("project");
    for (const char* key :
         {"ownerId", "title", "propertyProgram", "locale", "displayUnit", "createdAt"})
      EXPECT_EQ(stored.at(key), project.at(key)) << key;
    // The answer names the project's identifier id, where the input calls it projectId, so it
    // cannot be part of the loop above.
    EXPECT_EQ(stored.at("id"), project.at("projectId"));
    // A new project's updatedAt equals its own createdAt. The updatedAt of the request goes to the
    // run instead, which the comparison with run checks.
    EXPECT_EQ(stored.at("updatedAt"), project.at("createdAt"));
    // The lookups by key say nothing about member order. The first 7 characters of the raw text
    // pin that run is written before project.
    EXPECT_EQ(answer->substr(0, 7), R"({"run":)");
  }

  std::string envelope_hex() {
    // Nonce and ciphertext together act as a fingerprint of the stored envelope. Sealing again
    // under a new nonce would change it, so equal text before and after a replay shows that the
    // row was left alone.
    return query("SELECT hex(nonce) || hex(ciphertext) FROM spatial_project_key_envelopes");
  }
};

TEST_F(MigrationProjectTest, CreatesOnceAndReplaysTheIdenticalRequest) {
  const GeneratedRevision& revision = home_revision();
  ASSERT_TRUE(revision.input.is_object());
  unlock();
  backed_up(revision);
  const RunView run = created_run(revision, "PROJECT_CREATED");
  expect_created(create(create_input(revision)), run, revision.project);
  const std::string envelope = envelope_hex();
  // The envelope takes its created_at from the project, not from the request's updatedAt. The
  // lengths fit AES-256-GCM: a 12-byte nonce, and 48 bytes of ciphertext made of a 32-byte key and
  // a 16-byte tag.
  EXPECT_EQ(query("SELECT key_version || ' ' || wrapping_algorithm || ' ' || created_at || ' ' || "
                  "length(nonce) || ' ' || length(ciphertext) FROM spatial_project_key_envelopes"),
            "1 AES-256-GCM " + revision.project.at("createdAt").get<std::string>() + " 12 48");
  // Hidden from the ordinary reads while the run is active.
  EXPECT_EQ(call("spatial_project_get",
                 {{"ownerId", kOwner}, {"projectId", revision.project.at("projectId")}}),
            CallResult("null"));

  expect_created(create(create_input(revision)), run, revision.project);
  EXPECT_EQ(envelope_hex(), envelope);
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_project_key_envelopes"), "1");
  // While the run is still at PROJECT_CREATED, updatedAt is part of what makes a request
  // identical: one day later is a conflict, not a replay.
  EXPECT_EQ(create(create_input(revision, "2024-05-04T09:00:00Z")), rejected(kConflictJson));

  // Once the run has moved on, its updated_at no longer belongs to the creation. The request
  // refused just above is now a replay, and the answer carries the stored time of 1 June, not the
  // 4 May of the request.
  set_run(kRun, "stage = 'REVISIONS_IMPORTED', updated_at = '2024-06-01T00:00:00Z'");
  expect_created(create(create_input(revision, "2024-05-04T09:00:00Z")),
                 created_run(revision, "REVISIONS_IMPORTED", "2024-06-01T00:00:00Z"),
                 revision.project);
  // The project is still compared at this later stage: a different title conflicts, and the
  // envelope stays as it was.
  nlohmann::json other_title = create_input(revision);
  other_title["project"]["title"] = "Another title";
  EXPECT_EQ(create(other_title), rejected(kConflictJson));
  EXPECT_EQ(envelope_hex(), envelope);

  set_run(kRun, "stage = 'LEGACY_HIDDEN'");
  EXPECT_EQ(create(create_input(revision)), rejected(kConflictJson));
  set_run(kRun, "stage = 'PROJECT_CREATED', resolution = 'ROLLED_BACK'");
  EXPECT_EQ(create(create_input(revision)), rejected(kConflictJson));
}

TEST_F(MigrationProjectTest, TheProjectIsBoundToTheBackedUpFloorPlan) {
  const GeneratedRevision& home = home_revision();
  const GeneratedRevision land = generate_revision(
      json::Value{{"scenario", revision_scenario(kLandPlan)}, {"projectId", "land-project"}});
  const GeneratedRevision shop = generate_revision(
      json::Value{{"scenario", revision_scenario(shop_plan())}, {"projectId", "shop-project"}});
  ASSERT_TRUE(land.project.is_object() && shop.project.is_object());
  // Fixes the mapping the rest of the test relies on: land becomes plot and shop becomes retail.
  // If the generator changed it, the failure would show here and not in the create calls.
  EXPECT_EQ(land.project.at("propertyProgram"), "plot");
  EXPECT_EQ(shop.project.at("propertyProgram"), "retail");
  unlock();
  backed_up(home);

  struct Case {
    const char* name;
    const char* key;
    json::Value value;
  };
  // Each case changes one field of the project and leaves the run's backup alone. The two capture
  // times name the same instant, as 10:00:00.50 at +05:30 is 04:30:00.5Z, yet both are refused:
  // createdAt has to match as text, not as a point in time.
  const std::vector<Case> refused{
      {"program of another type", "propertyProgram", "retail"},
      {"display unit foot", "displayUnit", "foot"},
      {"capture time in another zone notation", "createdAt", "2024-03-01T04:30:00.5Z"},
      {"capture time with another fraction", "createdAt", "2024-03-01T10:00:00.50+05:30"},
      {"another owner", "ownerId", "owner-2"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = create_input(home);
    input["project"][c.key] = c.value;
    EXPECT_EQ(create(input), rejected(kValidationJson));
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM astro_vastu_projects"), "0");

  // A project id an ordinary project holds: CONFLICT, the run stays put.
  seed_project(kOwner, home.project.at("projectId").get<std::string>());
  EXPECT_EQ(create(create_input(home)), rejected(kConflictJson));
  // The dash stands for a null project_id, so the expected text says two things at once: the stage
  // did not advance and no project was tied to the run.
  EXPECT_EQ(query("SELECT stage || coalesce(project_id, '-') FROM spatial_migration_runs"),
            "BACKUP_COMPLETE-");

  // Each plan gets a run and a backup of its own, which shows that the program is checked against
  // that run's floor plan and not against one fixed value.
  for (const GeneratedRevision* other : {&land, &shop}) {
    const std::string run_id = "run-" + other->project.at("projectId").get<std::string>();
    backed_up(*other, run_id);
    expect_created(
        create(create_input(*other, kProjectCreated, run_id)),
        [&] {
          RunView run = created_run(*other, "PROJECT_CREATED");
          run.id = run_id;
          return run;
        }(),
        other->project);
  }

  // A run still at INVENTORIED has no backup.
  const GeneratedSnapshot snapshot = generate_snapshot(scenario_of({"vk-vastu-plan"}));
  begin_run(snapshot, std::nullopt, "run-inventoried");
  EXPECT_EQ(create(create_input(home, kProjectCreated, "run-inventoried")),
            rejected(kValidationJson));
}

TEST_F(MigrationProjectTest, AppendsTheMigrationRevisionOnceAndReplaysIt) {
  const GeneratedRevision& revision = home_revision();
  ASSERT_TRUE(revision.input.is_object());
  unlock();
  backed_up(revision);
  ASSERT_TRUE(create(create_input(revision)));
  const std::string project_id = revision.project.at("projectId").get<std::string>();

  // The checks that fail before anything is written.
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
  };
  // The cases that edit the snapshot call redigest, so that the refusal is due to the edited field
  // and not to digests that no longer fit. The report cases need no new digests, because the
  // report is not an input of any hash that redigest renews.
  const std::vector<Case> refused{
      {"organizationId null",
       [](json::Value& i) {
         i["revision"]["snapshot"]["metadata"]["organizationId"] = nullptr;
         redigest(i);
       }},
      {"no report", [](json::Value& i) { i.erase("migrationReport"); }},
      {"report with adapter", [](json::Value& i) { i["migrationReport"]["adapter"] = "x"; }},
      {"another createdAt",
       [](json::Value& i) {
         // The revision's createdAt and the metadata's updatedAt are moved together, so the
         // request still agrees with itself.
         i["revision"]["createdAt"] = "2024-03-01T04:30:00.5Z";
         i["revision"]["snapshot"]["metadata"]["updatedAt"] = "2024-03-01T04:30:00.5Z";
         redigest(i);
       }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    json::Value input = revision.input;
    c.edit(input);
    EXPECT_EQ(append(access(revision), input), rejected(kValidationJson));
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_revisions"), "0");

  const CallResult first = append(access(revision), revision.input);
  ASSERT_TRUE(first.has_value()) << first.error();
  const json::Value answer = *json::read_json(*first);
  EXPECT_EQ(answer.at("replayed"), false);
  EXPECT_EQ(answer.at("activeRevisionMoved"), true);
  EXPECT_EQ(answer.at("revision").at("revisionId"), revision.input["revision"]["revisionId"]);
  EXPECT_EQ(query("SELECT active_revision_number || ' ' || active_revision_id FROM "
                  "astro_vastu_projects"),
            "1 " + revision.input["revision"]["revisionId"].get<std::string>());
  // The append makes the revision active but does not advance the run. Its stage is moved by hand
  // further down.
  EXPECT_EQ(query("SELECT stage FROM spatial_migration_runs"), "PROJECT_CREATED");

  // A replay gives back the same answer except for two flags: nothing was written anew, and the
  // active revision did not move again.
  json::Value replay_answer = answer;
  replay_answer["replayed"] = true;
  replay_answer["activeRevisionMoved"] = false;
  const auto replayed = [&] {
    const CallResult again = append(access(revision), revision.input);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*json::read_json(*again), replay_answer);
  };
  replayed();

  // Another revision id and command key: the run already has its revision.
  json::Value other = revision.input;
  // The snapshot and the payload are untouched, so the digests still hold without redigest. The
  // report has to name the new id as well, or the request would contradict itself before the run's
  // existing revision could be what refuses it.
  const std::string other_id = "01890a5d-ac96-7001-8000-0000000000ff";
  other["revision"]["revisionId"] = other_id;
  other["commands"][0]["idempotencyKey"] = "legacy-vastu-initialize-" + std::string(64, 'b');
  for (json::Value& entry : other["migrationReport"]["sources"]) {
    // Only destinations that already have a revisionId are changed. Assigning without the check
    // would add the member to the others.
    if (entry["destination"].contains("revisionId")) entry["destination"]["revisionId"] = other_id;
  }
  EXPECT_EQ(append(access(revision), other), rejected(kConflictJson));

  set_run(kRun, "stage = 'REVISIONS_IMPORTED'");
  replayed();
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_revisions"), "1");

  // Another project of the owner, a run the owner lacks.
  seed_project(kOwner, "other-project");
  // The project id is replaced in the access, the revision, the command, the snapshot metadata and
  // the report. With all of them in agreement, what remains wrong is that the run belongs to
  // another project, which is a CONFLICT. The metadata is part of the snapshot, hence the
  // redigest.
  nlohmann::json elsewhere = access(revision);
  elsewhere["projectId"] = "other-project";
  json::Value moved = revision.input;
  moved["revision"]["projectId"] = "other-project";
  moved["commands"][0]["projectId"] = "other-project";
  moved["revision"]["snapshot"]["metadata"]["projectId"] = "other-project";
  moved["migrationReport"]["projectId"] = "other-project";
  redigest(moved);
  EXPECT_EQ(append(elsewhere, moved), rejected(kConflictJson));
  nlohmann::json unknown = access(revision);
  unknown["runId"] = "run-unknown";
  EXPECT_EQ(append(unknown, revision.input), rejected(kValidationJson));

  // Append answers VALIDATION at this stage, where project creation answers CONFLICT.
  set_run(kRun, "stage = 'LEGACY_HIDDEN'");
  EXPECT_EQ(append(access(revision), revision.input), rejected(kValidationJson));
  // The stage goes back to one at which the replay succeeded above, so the conflict comes from the
  // resolution alone.
  set_run(kRun, "stage = 'REVISIONS_IMPORTED', resolution = 'ROLLED_BACK'");
  EXPECT_EQ(append(access(revision), revision.input), rejected(kConflictJson));
}

}  // namespace
}  // namespace vk::migration::testing
