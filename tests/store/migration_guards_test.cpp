// The migration's stage prerequisites, replay checks and rollback guards on
// seeded encrypted database files.
#include "store/migration_guards.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "migration_seed.hpp"

namespace vk::store {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the seed's names
using vk::testing::TempDir;

using Change = std::function<void(Scenario&)>;

// A refusal has two things called kind: the error's own kind, which must be Conflict, and the
// detail named "kind", which carries the reason. The message is the same for all reasons, so only
// the detail tells them apart. The result is asserted to be a failure first, since the error is
// read from it afterwards.
void expect_refused(const StoreResult<void>& result, std::string_view reason) {
  ASSERT_FALSE(result) << "expected " << reason;
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Conflict);
  EXPECT_EQ(result.error().message(), "spatial migration conflict");
  ASSERT_NE(result.error().detail("kind"), nullptr);
  EXPECT_EQ(*result.error().detail("kind"), reason);
}

// Lets one table hold passing and refused cases: no reason means the call must succeed. The
// streamed error text is evaluated only when the expectation fails, so error() is not touched on a
// successful result.
void expect_outcome(const StoreResult<void>& result, const std::optional<std::string>& reason) {
  if (!reason) {
    EXPECT_TRUE(result) << result.error().message() << " "
                        << (result.error().details() ? result.error().details()->dump() : "");
    return;
  }
  expect_refused(result, *reason);
}

// Returns a reference into the report, so assigning through it edits the scenario in place. It
// leaves s.expected alone; a case that wants both sides to agree must change both. In the standard
// scenario entry 0 names the revision, entry 1 is recovery only and entry 2 names the artifact.
json::Value& entry(Scenario& s, std::size_t i) { return s.report["sources"][i]; }

// An artifact of the seeded project and revision that neither the report nor an item names. The
// prerequisite table uses it as one artifact too many, the rollback table as a sign of user work.
const std::string kExtraArtifact =
    "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
    "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
    "ciphertext_checksum, engine_version, engine_provenance_json, created_at, updated_at) "
    "VALUES ('art-9', 'proj-1', 'rev-1', 'owner-a', 'LEGACY_ATTACHMENT', '{}', 1, 1, "
    "zeroblob(12), zeroblob(16), '" +
    std::string(64, '0') + "', 'user-editor', '{}', 'later', 'later')";

// One row of the prerequisite table. A case can go wrong at two points: change edits the scenario
// before it is written to the database, and damage alters the written rows afterwards. Without a
// reason the check is expected to pass.
struct PrerequisiteCase {
  const char* name;
  MigrationStage target;
  Change change;
  std::vector<std::string> damage;
  std::optional<std::string> reason;
};

// The refused prerequisite cases share this one reason, so the result does not tell which rule
// refused. That is why the cases below keep the rest of the scenario consistent when they break
// something.
const std::string kMissing(kMigrationPrerequisiteMissing);
const Change kAsSeeded = [](Scenario&) {};

// The cases start from the same complete scenario and are grouped by what they break: the run and
// its revision, the report, then the items and artifacts. Most report cases aim at
// RevisionsImported, where the item warnings are not yet looked at; the item and artifact cases
// need ArtifactsImported or Verified. The pair that clears warning_json shows the border: the same
// damage passes for the first target and is refused for the second.
std::vector<PrerequisiteCase> prerequisite_cases() {
  using S = MigrationStage;
  return {
      // What a complete run satisfies, stage by stage.
      {"revisions imported", S::RevisionsImported, kAsSeeded, {}, std::nullopt},
      {"artifacts imported", S::ArtifactsImported, kAsSeeded, {}, std::nullopt},
      {"verified", S::Verified, kAsSeeded, {}, std::nullopt},
      {"legacy hidden", S::LegacyHidden, kAsSeeded, {}, std::nullopt},
      {"inventoried is never a target", S::Inventoried, kAsSeeded, {}, kMissing},
      {"backup complete is never a target", S::BackupComplete, kAsSeeded, {}, kMissing},

      // The migration revision must load.
      {"run rolled back",
       S::RevisionsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'"},
       kMissing},
      {"revision contract broken",
       S::RevisionsImported,
       [](Scenario& s) { s.verification_state = "MEASURED"; },
       {},
       kMissing},

      // The binding of the report.
      {"migrationVersion 1.0",
       S::RevisionsImported,
       [](Scenario& s) { s.report["migrationVersion"] = 1.0; },
       {},
       kMissing},
      {"sixth report member",
       S::RevisionsImported,
       [](Scenario& s) { s.report["adapter"] = "floorPlanV1ToSpatialProject"; },
       {},
       kMissing},
      {"entries out of table order",
       S::RevisionsImported,
       [](Scenario& s) {
         // The expected sources are swapped along with the report entries, so the two still agree
         // position by position and only the order itself is wrong.
         std::swap(entry(s, 0), entry(s, 1));
         std::swap(s.expected[0], s.expected[1]);
       },
       {},
       kMissing},
      {"same key twice",
       S::RevisionsImported,
       [](Scenario& s) {
         // Both sides get the duplicate, so the number of entries and the comparison with the
         // expected sources stay in step and only the repeated key is left to refuse.
         entry(s, 2) = entry(s, 1);
         s.expected[2] = s.expected[1];
       },
       {},
       kMissing},
      {"no entry names the revision",
       S::RevisionsImported,
       [](Scenario& s) {
         // The destination keeps its right recovery reference and names an artifact instead of the
         // revision, so it still has two members but the revision goes unnamed.
         entry(s, 0)["destination"] = {{"recoveryReference", kBackupId}, {"artifactId", "x"}};
       },
       {},
       kMissing},
      {"revision named by another source",
       S::RevisionsImported,
       [](Scenario& s) {
         // Entry 0 still names the revision as well, so the id is right but a second source now
         // claims it.
         entry(s, 2)["destination"] = {{"recoveryReference", kBackupId},
                                       {"revisionId", kRevisionId}};
       },
       {},
       kMissing},
      {"revision id not the head",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 0)["destination"]["revisionId"] = "rev-0"; },
       {},
       kMissing},
      {"imported with revision and artifact",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 0)["destination"]["artifactId"] = kArtifactId; },
       {},
       kMissing},
      {"imported with neither",
       S::RevisionsImported,
       [](Scenario& s) {
         // The filler member keeps the destination at two members. A check that only counted them
         // would let this entry through.
         entry(s, 2)["destination"] = {{"recoveryReference", kBackupId}, {"note", "x"}};
       },
       {},
       kMissing},
      {"recovery only with a second member",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 1)["destination"]["artifactId"] = "x"; },
       {},
       kMissing},
      {"unknown disposition",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 1)["disposition"] = "DISCARDED"; },
       {},
       kMissing},
      {"recovery reference not the backup",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 1)["destination"]["recoveryReference"] = "backup-2"; },
       {},
       kMissing},
      {"upper-case checksum digit",
       S::RevisionsImported,
       [](Scenario& s) {
         // The text still has 64 characters, one "A" and 63 times "2", and the expected source
         // gets the same value. Only the case of the first digit can cause the refusal.
         const std::string upper = "A" + std::string(63, '2');
         entry(s, 1)["sourceChecksum"] = upper;
         s.expected[1].source_checksum = upper;
       },
       {},
       kMissing},
      {"unknown parsed status",
       S::RevisionsImported,
       [](Scenario& s) {
         // Changed on both sides, so the two agree and the refusal has to come from the status
         // value itself.
         entry(s, 1)["parsedStatus"] = "BROKEN";
         s.expected[1].parsed_status = "BROKEN";
       },
       {},
       kMissing},
      {"role not the key's",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 1)["role"] = "ATTACHMENT"; },
       {},
       kMissing},
      {"unregistered key",
       S::RevisionsImported,
       [](Scenario& s) {
         // The expected source uses the same key, which shows that agreement between the two is
         // not enough: the key must also be a known one.
         entry(s, 2)["sourceKey"] = "vk-vastu-extra";
         s.expected[2].source_key = "vk-vastu-extra";
       },
       {},
       kMissing},
      {"warning that is not text",
       S::RevisionsImported,
       [](Scenario& s) { entry(s, 1)["warnings"] = json::Value::array({1}); },
       {},
       kMissing},
      {"expected checksum differs",
       S::RevisionsImported,
       [](Scenario& s) { s.expected[2].source_checksum = std::string(64, '4'); },
       {},
       kMissing},
      {"expected role differs",
       S::RevisionsImported,
       [](Scenario& s) { s.expected[1].role = "ATTACHMENT"; },
       {},
       kMissing},
      {"fewer expected sources",
       S::RevisionsImported,
       [](Scenario& s) { s.expected.pop_back(); },
       {},
       kMissing},
      {"source count differs",
       S::RevisionsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_runs SET source_count = 4"},
       kMissing},

      // The evidence: only from "ARTIFACTS_IMPORTED" on.
      {"missing warnings ignored before artifacts",
       S::RevisionsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_items SET warning_json = NULL WHERE source_key = "
        "'vk-vastu-plan'"},
       std::nullopt},
      {"item without warnings",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_items SET warning_json = NULL WHERE source_key = "
        "'vk-vastu-plan'"},
       kMissing},
      {"item warnings differ",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_items SET warning_json = '[]' WHERE source_key = "
        "'vk-vastu-plan'"},
       kMissing},
      {"item destination differs",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_items SET destination_json = "
        "'{\"recoveryReference\":\"backup-1\",\"artifactId\":\"art-1\",\"x\":1}' "
        "WHERE source_key = 'vk-vastu-property'"},
       kMissing},
      {"item still pending",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_migration_items SET status = 'PENDING' WHERE source_key = 'vk-vastu-plan'"},
       kMissing},
      {"fewer items than sources",
       S::ArtifactsImported,
       kAsSeeded,
       {"DELETE FROM spatial_migration_items WHERE source_key = 'vk-vastu-plan'"},
       kMissing},
      {"one artifact more than the report names",
       S::ArtifactsImported,
       kAsSeeded,
       {kExtraArtifact},
       kMissing},
      {"named artifact missing",
       S::Verified,
       [](Scenario& s) { s.with_artifact = false; },
       {},
       kMissing},
      {"artifact of the wrong kind",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_artifacts SET kind = 'RECOVERY'"},
       kMissing},
      {"artifact of another engine",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_artifacts SET engine_version = 'user-editor'"},
       kMissing},
      {"artifact provenance with a fifth member",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_artifacts SET engine_provenance_json = json_set(engine_provenance_json, "
        "'$.adapter', 'x')"},
       kMissing},
      {"artifact provenance of another source",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_artifacts SET engine_provenance_json = json_set(engine_provenance_json, "
        "'$.sourceKey', 'vk-vastu-cad')"},
       kMissing},
      {"artifact provenance version 1.0",
       S::ArtifactsImported,
       kAsSeeded,
       {"UPDATE spatial_artifacts SET engine_provenance_json = json_set(engine_provenance_json, "
        "'$.migrationVersion', 1.0)"},
       kMissing},
      {"same artifact named twice",
       S::ArtifactsImported,
       [](Scenario& s) {
         // Edits the sources and rebuilds the report from them, where the cases above patch the
         // report alone. Source 1 becomes an imported one that names the artifact already named by
         // source 2.
         s.sources[1].disposition = "IMPORTED";
         s.sources[1].destination = {{"recoveryReference", kBackupId}, {"artifactId", kArtifactId}};
         s.report = s.report_from_sources();
       },
       {},
       kMissing},
      {"canonical geometry names an artifact",
       S::ArtifactsImported,
       [](Scenario& s) {
         // The artifact moves from source 2 to source 0, and source 2 drops to recovery only, so
         // the artifact is still named just once but by the source that otherwise names the
         // revision.
         s.sources[0].destination = {{"recoveryReference", kBackupId}, {"artifactId", kArtifactId}};
         s.sources[2].disposition = "RECOVERY_ONLY";
         s.sources[2].destination = {{"recoveryReference", kBackupId}};
         s.report = s.report_from_sources();
       },
       {},
       kMissing},
  };
}

// Runs each case on its own encrypted database, so the damage done by one case cannot reach the
// next. The trace puts the case name into a failure message, which matters here because the
// refused cases report the same reason.
TEST(StagePrerequisites, TableOverSeededRuns) {
  for (const auto& c : prerequisite_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection connection = migrated_store(dir);
    Scenario scenario = Scenario::standard();
    // Must run before seed, which writes the scenario into the database. The check later receives
    // scenario.expected from the same changed object.
    c.change(scenario);
    seed(connection, scenario);
    // Lets the damage statements write values that the tables' CHECK constraints would otherwise
    // reject. It is set after seeding, so the seeded rows themselves have still been held to those
    // constraints.
    sql(connection, "PRAGMA ignore_check_constraints = ON");
    for (const auto& statement : c.damage) sql(connection, statement);
    // No project id is passed, since the targets in this table are judged by the stored run. Only
    // the PROJECT_CREATED test below supplies one.
    expect_outcome(check_stage_prerequisites(connection, kOwner, kRunId, scenario.expected,
                                             c.target, std::nullopt),
                   c.reason);
  }
}

// For this target the project id passed in decides, and the expected sources may be empty. The
// project must exist, belong to the calling owner and not be deleted; passing no id at all is
// refused too.
TEST(StagePrerequisites, ProjectCreatedNeedsTheOwnersLiveProject) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  seed_project_without_head(connection, kOwner, "proj-live");
  seed_project_without_head(connection, kOwner, "proj-gone");
  seed_project_without_head(connection, "owner-b", "proj-other");
  // The text 'now' is stored as it stands and is not a time. A deleted_at that is not NULL is
  // enough to make the project count as deleted.
  sql(connection, "UPDATE astro_vastu_projects SET deleted_at = 'now' WHERE id = 'proj-gone'");
  struct Case {
    std::optional<std::string> project;
    std::optional<std::string> reason;
  };
  // "proj-other" is live but belongs to owner-b, and "PROJ-LIVE" differs from a live project only
  // in case, so ids are compared exactly.
  const std::vector<Case> cases{
      {"proj-live", std::nullopt}, {std::nullopt, kMissing}, {"proj-gone", kMissing},
      {"proj-other", kMissing},    {"PROJ-LIVE", kMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.project.value_or("<none>"));
    expect_outcome(check_stage_prerequisites(connection, kOwner, kRunId, {},
                                             MigrationStage::ProjectCreated, c.project),
                   c.reason);
  }
}

// Denies the statements that read `table` or call `function`.
struct Deny {
  std::string table;
  std::string function;
};

// SQLite calls this while it compiles a statement, once for each kind of access the statement
// needs. Returning SQLITE_DENY makes the compilation fail, which gives the tests a real database
// error at a chosen statement without damaging the file.
int deny_callback(void* user, int action, const char* first, const char* second, const char*,
                  const char*) {
  const auto* deny = static_cast<const Deny*>(user);
  // For SQLITE_READ the first name is the table and the second the column. The null check comes
  // first because comparing a std::string with a null pointer is undefined.
  if (action == SQLITE_READ && first != nullptr && deny->table == first) return SQLITE_DENY;
  // For SQLITE_FUNCTION the function name arrives as the second name, not the first.
  if (action == SQLITE_FUNCTION && second != nullptr && deny->function == second) {
    return SQLITE_DENY;
  }
  return SQLITE_OK;
}

// The counterpart of expect_refused: a failure of the database itself must come out as Internal
// with this general message, not as a Conflict that the caller would read as a decision.
void expect_local_store_error(const StoreResult<void>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), StoreErrorKind::Internal);
  EXPECT_EQ(result.error().message(), "local store error");
}

// Separates two outcomes of a broken database. If the last statement of a check fails, the caller
// sees a store error; if something fails earlier, while the run is loaded and examined, it is
// reported as a missing prerequisite.
TEST(StagePrerequisites, AFailingFinalStatementKeepsItsDatabaseError) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  const Scenario scenario = Scenario::standard();
  seed(connection, scenario);
  // Only the verification statement calls json_valid; only the project
  // statement reads projects for "PROJECT_CREATED".
  Deny deny{"", "json_valid"};
  ASSERT_EQ(sqlite3_set_authorizer(connection.handle(), deny_callback, &deny), SQLITE_OK);
  // ARTIFACTS_IMPORTED passes under the same denial, so the checks it runs do not need json_valid.
  // The failure for VERIFIED that follows therefore comes from its own additional statement.
  EXPECT_TRUE(check_stage_prerequisites(connection, kOwner, kRunId, scenario.expected,
                                        MigrationStage::ArtifactsImported, std::nullopt));
  expect_local_store_error(check_stage_prerequisites(connection, kOwner, kRunId, scenario.expected,
                                                     MigrationStage::Verified, std::nullopt));
  // Registered again: the connection keeps its compiled statements, and only a
  // new authorizer makes them compile again under the new rules.
  deny = Deny{"astro_vastu_projects", ""};
  ASSERT_EQ(sqlite3_set_authorizer(connection.handle(), deny_callback, &deny), SQLITE_OK);
  expect_local_store_error(check_stage_prerequisites(connection, kOwner, kRunId, {},
                                                     MigrationStage::ProjectCreated, kProjectId));
  // Inside the load and the checks a database failure is a missing prerequisite.
  expect_refused(check_stage_prerequisites(connection, kOwner, kRunId, scenario.expected,
                                           MigrationStage::RevisionsImported, std::nullopt),
                 kMissing);
  // Takes the callback off the connection before deny goes out of scope. Locals are destroyed in
  // reverse order, so the connection outlives deny and would otherwise keep a pointer to it.
  ASSERT_EQ(sqlite3_set_authorizer(connection.handle(), nullptr, nullptr), SQLITE_OK);
}

// Fills the members by position, the third being the organization, left unset here. The values
// must match the stored project in ProjectReplay and the envelope's project and time in
// ProjectKeyReplay, since both tests start from a pair that agrees.
SpatialProjectCreateInput create_input() {
  return {kProjectId, kOwner, std::nullopt, "Hall", "residential", "en-GB", "metre", kCreated};
}

// Works on plain structs without a database. A request repeats an earlier creation when the fields
// it set are the same in the stored project; the head revision and the update time may have moved
// on since then and do not count.
TEST(ProjectReplay, ComparesEveryCreatedField) {
  // Holds the values of create_input plus what a project gains later: a head revision with its
  // hash and number, and an update time that differs from the creation time. The last member, the
  // deletion time, is unset.
  const SpatialProject stored{kProjectId, kOwner,  std::nullopt, "Hall",       "residential",
                              "en-GB",    "metre", kRevisionId,  kContentHash, 1,
                              kCreated,   "later", std::nullopt};
  struct Case {
    const char* name;
    // Gets both sides, so a case can change the stored project, the request or both.
    std::function<void(SpatialProject&, SpatialProjectCreateInput&)> change;
    bool same;
  };
  // The title case shows that text is compared without trimming: "Hall " is not "Hall". A deleted
  // project is refused although the request has no field for deletion.
  const std::vector<Case> cases{
      {"identical, head and update time ignored",
       [](SpatialProject& p, SpatialProjectCreateInput&) { p.updated_at = "much later"; }, true},
      {"organization on both sides",
       [](SpatialProject& p, SpatialProjectCreateInput& r) {
         // Set to the same value on both sides, which must still count as a replay. The next case
         // sets only the request and is refused.
         p.organization_id = "org";
         r.organization_id = "org";
       },
       true},
      {"organization on one side",
       [](SpatialProject&, SpatialProjectCreateInput& r) { r.organization_id = "org"; }, false},
      {"title with a trailing space",
       [](SpatialProject& p, SpatialProjectCreateInput&) { p.title = "Hall "; }, false},
      {"deleted", [](SpatialProject& p, SpatialProjectCreateInput&) { p.deleted_at = "now"; },
       false},
      {"other id", [](SpatialProject&, SpatialProjectCreateInput& r) { r.project_id = "p2"; },
       false},
      {"other owner", [](SpatialProject&, SpatialProjectCreateInput& r) { r.owner_id = "o2"; },
       false},
      {"other program",
       [](SpatialProject&, SpatialProjectCreateInput& r) { r.property_program = "commercial"; },
       false},
      {"other locale", [](SpatialProject&, SpatialProjectCreateInput& r) { r.locale = "en"; },
       false},
      {"other unit", [](SpatialProject&, SpatialProjectCreateInput& r) { r.display_unit = "foot"; },
       false},
      {"other creation time",
       [](SpatialProject&, SpatialProjectCreateInput& r) { r.created_at = "2024-05-01T10:00:01Z"; },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case, so a change made by one does not carry over into the next.
    SpatialProject project = stored;
    SpatialProjectCreateInput request = create_input();
    c.change(project, request);
    expect_outcome(
        check_project_replay(project, request),
        c.same ? std::nullopt : std::optional<std::string>(kMigrationProjectReplayMismatch));
  }
}

// The key version and the algorithm are held to fixed values, 1 and "AES-256-GCM", while the
// project id and the creation time are compared with the request.
TEST(ProjectKeyReplay, NeedsTheFirstKeyOfTheRequestsProjectAndTime) {
  // One byte each for nonce and ciphertext is enough here, because the replay check passes without
  // a look at their lengths.
  const ProjectKeyEnvelope stored{kProjectId, 1, "AES-256-GCM", {1}, {2}, kCreated};
  struct Case {
    const char* name;
    std::function<void(ProjectKeyEnvelope&)> change;
    bool same;
  };
  const std::vector<Case> cases{
      {"first key",
       [](ProjectKeyEnvelope& e) {
         // Different wrapped bytes are still accepted as the same key row, so a replay is
         // recognised by the envelope's other fields and not by its ciphertext.
         e.ciphertext = {9, 9};
       },
       true},
      {"key version 2", [](ProjectKeyEnvelope& e) { e.key_version = 2; }, false},
      {"other algorithm", [](ProjectKeyEnvelope& e) { e.wrapping_algorithm = "aes-256-gcm"; },
       false},
      {"other project", [](ProjectKeyEnvelope& e) { e.project_id = "proj-2"; }, false},
      {"other creation time", [](ProjectKeyEnvelope& e) { e.created_at = "later"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProjectKeyEnvelope envelope = stored;
    c.change(envelope);
    expect_outcome(
        check_project_key_replay(envelope, create_input()),
        c.same ? std::nullopt : std::optional<std::string>(kMigrationProjectKeyReplayMismatch));
  }
}

// Without a project there is nothing a user could have worked on, so rollback is allowed at an
// early, a late and the final stage, and with a backup reference that matches nothing.
TEST(RollbackAllowed, RunWithoutProjectNeedsNothing) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  for (const auto stage :
       {MigrationStage::Inventoried, MigrationStage::Verified, MigrationStage::LegacyHidden}) {
    // Built in memory and not stored: the database holds no such run, and the check still
    // succeeds. The third member, the project id, is the one left unset.
    MigrationRun run{"run-x", kOwner,   std::nullopt, kInventory, 1,
                     stage,   "ACTIVE", std::nullopt, kCreated,   kCreated};
    EXPECT_TRUE(check_rollback_allowed(connection, run, "anything"));
  }
}

// Rollback of a run with a project has two grounds for refusal. A stage before LEGACY_HIDDEN gives
// the not-terminal reason; at LEGACY_HIDDEN, any difference from what the migration itself left
// behind gives the user-work reason, and that includes a wrong backup reference or a run already
// rolled back.
TEST(RollbackAllowed, TableOverSeededRuns) {
  const std::string not_terminal(kMigrationRollbackProjectNotTerminal);
  const std::string user_work(kMigrationRollbackUserWorkPresent);
  // Unlike the prerequisite cases, a row here can set the stage stored with the run. It has no
  // change function, so the other deviations are made by SQL after seeding or by the reference
  // passed in.
  struct Case {
    const char* name;
    std::string stage;
    std::vector<std::string> damage;
    std::string reference = kBackupId;
    std::optional<std::string> reason;
  };
  // A well-formed child of the migrated revision: number 2, with rev-1 and its content hash as
  // parent. Its own hash is 64 times '9', and the case that uses it moves the project's head to
  // the same id, hash and number, so the history stays consistent and only the added work is left
  // to notice.
  const std::string second_revision =
      "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
      "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
      "ordered_command_ids_json, verification_state, provenance_digest, engine_provenance_json, "
      "author_json, reason, created_at) VALUES ('rev-2', 'proj-1', 2, 'rev-1', '" +
      kContentHash + "', 2, '" + std::string(64, '9') + "', '{}', '[\"cmd-9\"]', 'DRAFT', '" +
      std::string(64, 'c') + "', '{}', '{\"kind\":\"user\",\"id\":\"u\"}', 'Edit', 'later')";
  // The two key cases form a pair: one adds a second envelope with a rotation row, the other the
  // envelope alone, so the refusal does not depend on the rotation row. The last two cases keep
  // the artifact or revision in place but change the status of the item that names it, which shows
  // that a mention counts only from an imported item.
  const std::vector<Case> cases{
      {"untouched project", "LEGACY_HIDDEN", {}, kBackupId, std::nullopt},
      {"verified", "VERIFIED", {}, kBackupId, not_terminal},
      {"artifacts imported", "ARTIFACTS_IMPORTED", {}, kBackupId, not_terminal},
      {"project created", "PROJECT_CREATED", {}, kBackupId, not_terminal},
      {"report names another backup", "LEGACY_HIDDEN", {}, "backup-2", user_work},
      {"second revision appended",
       "LEGACY_HIDDEN",
       {second_revision,
        "UPDATE astro_vastu_projects SET active_revision_id = 'rev-2', active_revision_hash = '" +
            std::string(64, '9') + "', active_revision_number = 2"},
       kBackupId,
       user_work},
      {"run rolled back",
       "LEGACY_HIDDEN",
       {"UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'"},
       kBackupId,
       user_work},
      {"analysis added",
       "LEGACY_HIDDEN",
       {"INSERT INTO spatial_analyses (id, project_id, revision_id, owner_id, status, "
        "engine_version, engine_provenance_json, created_at, updated_at) VALUES ('an-1', "
        "'proj-1', 'rev-1', 'owner-a', 'QUEUED', 'e', '{}', 'now', 'now')"},
       kBackupId,
       user_work},
      {"key rotated",
       "LEGACY_HIDDEN",
       {"INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
        "nonce, ciphertext, is_current, created_at) VALUES ('proj-1', 2, 'AES-256-GCM', "
        "zeroblob(12), zeroblob(48), 0, 'now')",
        "INSERT INTO spatial_project_key_rotations (project_id, from_key_version, "
        "target_key_version, phase, started_at, updated_at) VALUES ('proj-1', 1, 2, 'PREPARED', "
        "'now', 'now')"},
       kBackupId,
       user_work},
      {"second key without rotation row",
       "LEGACY_HIDDEN",
       {"INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
        "nonce, ciphertext, is_current, created_at) VALUES ('proj-1', 2, 'AES-256-GCM', "
        "zeroblob(12), zeroblob(48), 0, 'now')"},
       kBackupId,
       user_work},
      {"first key no longer current",
       "LEGACY_HIDDEN",
       {"UPDATE spatial_project_key_envelopes SET is_current = 0"},
       kBackupId,
       user_work},
      {"artifact no item names", "LEGACY_HIDDEN", {kExtraArtifact}, kBackupId, user_work},
      {"artifact named only by a pending item",
       "LEGACY_HIDDEN",
       {"UPDATE spatial_migration_items SET status = 'PENDING' "
        "WHERE source_key = 'vk-vastu-property'"},
       kBackupId,
       user_work},
      {"no imported item names the revision",
       "LEGACY_HIDDEN",
       {"UPDATE spatial_migration_items SET status = 'RECOVERY_ONLY' "
        "WHERE source_key = 'vk-vastu-floorplan'"},
       kBackupId,
       user_work},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Connection connection = migrated_store(dir);
    Scenario scenario = Scenario::standard();
    // Has to be set before seed, which stores the run with this stage.
    scenario.stage = c.stage;
    seed(connection, scenario);
    for (const auto& statement : c.damage) sql(connection, statement);
    // Loaded after the damage, because the guard is given this copy of the run. In the rolled-back
    // case it already carries the resolution ROLLED_BACK.
    auto run = load_migration_run(connection, kOwner, kRunId);
    // Two levels again: the load must succeed, and the optional inside must hold a run. The double
    // dereference in the next call relies on both.
    ASSERT_TRUE(run && *run);
    expect_outcome(check_rollback_allowed(connection, **run, c.reference), c.reason);
  }
}

// A count that cannot be taken must not be read as zero, which would allow the rollback, nor as
// user work, which would refuse it with a reason that was never established.
TEST(RollbackAllowed, AFailingCountKeepsItsDatabaseError) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  seed(connection, Scenario::standard());
  auto run = load_migration_run(connection, kOwner, kRunId);
  ASSERT_TRUE(run && *run);
  // The run is loaded before this rule is registered, so the denial reaches only the statements of
  // the rollback check.
  Deny deny{"spatial_analyses", ""};
  ASSERT_EQ(sqlite3_set_authorizer(connection.handle(), deny_callback, &deny), SQLITE_OK);
  expect_local_store_error(check_rollback_allowed(connection, **run, kBackupId));
  ASSERT_EQ(sqlite3_set_authorizer(connection.handle(), nullptr, nullptr), SQLITE_OK);
  // The same call on the same data now succeeds, so the denied table was the sole cause of the
  // error above and the failed attempt left nothing behind that blocks a retry.
  EXPECT_TRUE(check_rollback_allowed(connection, **run, kBackupId));
}

}  // namespace
}  // namespace vk::store
