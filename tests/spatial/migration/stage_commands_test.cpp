// The stage advance, its import verification and the rollback through the
// router, on runs whose road the Node generator writes (its session mode):
// the calls are replayed in process, and stored rows altered by SQL where a
// case needs data the commands would never write.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "spatial/migration/migration_fixture.hpp"
#include "spatial/migration/migration_session_fixture.hpp"
#include "support/wait.hpp"

namespace vk::migration::testing {
namespace {

using spatial::CallResult;
using spatial::invalid_args;
using spatial::kConflictJson;
using spatial::kIntegrityJson;
using spatial::kLockedJson;
using spatial::kValidationJson;
using spatial::rejected;

constexpr std::string_view kAdvance = "spatial_migration_stage_advance";
constexpr std::string_view kRollback = "spatial_migration_rollback";

// Drives the store along a recorded road: the session holds the calls in order, each under an id
// such as "begin", "revision" or "stage:VERIFIED". A test walks to one of these ids and goes on
// with calls of its own. Expected answers are built from the same session, so project id, checksum
// and count agree with what was replayed.
class StageCommandTest : public MigrationCommandTest {
 protected:
  const json::Value& session() const { return road_session(); }
  std::string text(std::string_view key) const { return session().at(key).get<std::string>(); }

  // The session's call `id`, replayed.
  CallResult replay(std::string_view id) {
    const json::Value& c = session_call(session(), id);
    return call(c.at("cmd").get<std::string>(), c.at("args"));
  }
  // Every call of the session up to and including `last`, each answered.
  void walk_to(std::string_view last) {
    // `last` has to be an id of the session, or the walk goes on to the end of the road. A failed
    // ASSERT returns from this function only, not from the test that called it.
    for (const json::Value& c : session().at("calls")) {
      const std::string id = c.at("id").get<std::string>();
      const CallResult answer = replay(id);
      ASSERT_TRUE(answer) << id << ": " << answer.error();
      if (id == last) return;
    }
  }
  // The stages are JSON values and not texts, because the tests also send numbers, arrays and the
  // map form through this function.
  nlohmann::json advance_input(nlohmann::json expected, nlohmann::json next,
                               std::string_view updated_at) const {
    nlohmann::json input = nlohmann::json::object();
    input["ownerId"] = kOwner;
    input["runId"] = kRun;
    input["inventoryChecksum"] = text("inventoryChecksum");
    input["expected"] = std::move(expected);
    input["next"] = std::move(next);
    input["projectId"] = text("projectId");
    input["updatedAt"] = updated_at;
    return input;
  }
  CallResult advance(nlohmann::json input, std::string_view window = "main") {
    return call(kAdvance, {{"input", std::move(input)}}, window);
  }
  // The short form for stages given as text; the overload above takes an input that a test has
  // altered, or a window.
  CallResult advance(std::string_view expected, std::string_view next,
                     std::string_view updated_at) {
    return advance(advance_input(expected, next, updated_at));
  }

  // By default names the session's own backup and claims that the very inventory backed up was
  // restored, which is what a valid rollback needs. The tests spoil single members of it.
  nlohmann::json rollback_input(std::string_view updated_at,
                                std::string_view reference = kBackup) const {
    nlohmann::json input = nlohmann::json::object();
    input["ownerId"] = kOwner;
    input["runId"] = kRun;
    input["recoveryReference"] = reference;
    input["restoredInventoryChecksum"] = text("inventoryChecksum");
    input["updatedAt"] = updated_at;
    return input;
  }
  CallResult rollback(nlohmann::json input, std::string_view window = "main") {
    return call(kRollback, {{"input", std::move(input)}}, window);
  }

  // The run as the commands answer it.
  RunView run_at(std::string_view stage, std::string_view updated_at) const {
    // Sets the project as well, so a test about a run that has none must reset project_id. The
    // fields left alone keep RunView's defaults, which describe a run that was not rolled back.
    RunView run;
    run.project_id = text("projectId");
    run.inventory_checksum = text("inventoryChecksum");
    run.source_count = session().at("sourceCount").get<std::int64_t>();
    run.stage = std::string(stage);
    run.updated_at = std::string(updated_at);
    return run;
  }

  // Counts the writes to the run table from now on (run_writes()).
  void count_run_writes() {
    // SQLite runs the trigger once for each updated row, even if the values stay the same, so a
    // repeat that wrote the same data again would show. Updates made by the tests' own SQL count
    // as well; inserts do not.
    exec(
        "CREATE TABLE test_run_writes (n INTEGER); CREATE TRIGGER test_count_run_writes AFTER "
        "UPDATE ON spatial_migration_runs BEGIN INSERT INTO test_run_writes VALUES (1); END");
  }
  std::string run_writes() { return query("SELECT COUNT(*) FROM test_run_writes"); }

  // Only for sources that were imported into an artifact, since it reads artifactId from the
  // destination. An unknown key records a failure and returns an empty id.
  std::string artifact_id(std::string_view key) const {
    for (const json::Value& item : session().at("items")) {
      if (item.at("sourceKey") == key) return item.at("destination").at("artifactId");
    }
    ADD_FAILURE() << "no artifact for " << key;
    return {};
  }
  // Changes a number inside the payload and seals it again. Unlike a damaged ciphertext the result
  // still opens, so only a comparison of the content with its source can notice the change.
  void reseal(std::string_view key) {
    with_store([&](store::Connection& connection, spatial::ByteSpan root) {
      reseal_artifact(connection, root, kOwner, artifact_id(key),
                      [](json::Value& payload) { ASSERT_TRUE(change_a_number(payload["value"])); });
    });
  }
};

// Two sources that the session imports into artifacts: the item of the first and the artifact of
// the second are altered below.
constexpr std::string_view kPlanCompare = "vk-vastu-plan-compare";
constexpr std::string_view kAyadi = "vk-vastu-ayadi-dims";

// Runs against a locked store until unlock() near the end, so an answer other than the locked one
// shows a check that comes before the lock.
TEST_F(StageCommandTest, TheInputIsReadStrictlyAndCheckedBeforeAnyLock) {
  ASSERT_TRUE(session().is_object());
  const std::string variants =
      "`INVENTORIED`, `BACKUP_COMPLETE`, `PROJECT_CREATED`, `REVISIONS_IMPORTED`, "
      "`ARTIFACTS_IMPORTED`, `VERIFIED`, `LEGACY_HIDDEN`";
  struct Refused {
    const char* name;
    nlohmann::json expected;
    std::string cause;
  };
  // A stage may be written as a text or as a map with the stage as its single key and null as its
  // value. The cases break this form in turn: another type, no key, two keys, a value that is not
  // null, and names outside the list.
  const std::vector<Refused> stages{
      {"a number", 5, "invalid type: integer `5`, expected string or map"},
      {"an array", nlohmann::json::array({"VERIFIED"}),
       "invalid type: sequence, expected string or map"},
      {"an empty map", nlohmann::json::object(),
       "invalid value: map, expected map with a single key"},
      {"two keys",
       {{"VERIFIED", nullptr}, {"LEGACY_HIDDEN", nullptr}},
       "invalid value: map, expected map with a single key"},
      {"a member value", {{"VERIFIED", 1}}, "invalid type: integer `1`, expected unit"},
      {"an unknown text", "verified", "unknown variant `verified`, expected one of " + variants},
      {"an unknown key",
       {{"DONE", nullptr}},
       "unknown variant `DONE`, expected one of " + variants},
  };
  for (const Refused& c : stages) {
    SCOPED_TRACE(c.name);
    // Only `expected` is bad; `next` and the rest are valid, so the cause can come from one place.
    EXPECT_EQ(advance(advance_input(c.expected, "VERIFIED", kCreated)),
              invalid_args("input", kAdvance, c.cause));
  }
  // Looks for the part of the message that names the field and leaves the rest open, unlike the
  // cases that compare the whole answer.
  nlohmann::json extra = advance_input("ARTIFACTS_IMPORTED", "VERIFIED", kCreated);
  extra["stage"] = "VERIFIED";
  const CallResult refused = advance(extra);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("unknown field `stage`"), std::string::npos) << refused.error();
  // In the array form the position decides: null, the sixth element, stands for the absent
  // projectId, and the time, the seventh, is missing.
  EXPECT_EQ(advance(nlohmann::json::array({kOwner, kRun, text("inventoryChecksum"),
                                           "ARTIFACTS_IMPORTED", "VERIFIED", nullptr})),
            invalid_args("input", kAdvance,
                         "invalid length 6, expected struct MigrationStageAdvanceInput with 7 "
                         "elements"));
  EXPECT_EQ(rollback(nlohmann::json::array({kOwner, kRun, kBackup, text("inventoryChecksum")})),
            invalid_args("input", kRollback,
                         "invalid length 4, expected struct MigrationRollbackInput with 5 "
                         "elements"));
  nlohmann::json unstamped = rollback_input(kCreated);
  unstamped.erase("updatedAt");
  EXPECT_EQ(rollback(unstamped), invalid_args("input", kRollback, "missing field `updatedAt`"));

  // The form of every text, before the repository is even open.
  EXPECT_EQ(advance(advance_input("VERIFIED", "LEGACY_HIDDEN", kCreated), "call-1"),
            rejected(kLockedJson));
  // Input and form are valid in these two calls, so the window is what is refused.
  EXPECT_EQ(rollback(rollback_input(kCreated), "call-1"), rejected(kLockedJson));
  struct Invalid {
    const char* name;
    const char* key;
    nlohmann::json value;
  };
  // Each case replaces one member of an otherwise valid input. All the values are texts, so the
  // input reads well and the answer is a validation error, not one about arguments.
  const std::vector<Invalid> advances{
      {"owner with a trailing space", "ownerId", "owner-1 "},
      {"upper-case inventory", "inventoryChecksum", std::string(64, 'A')},
      {"time without zone", "updatedAt", "2024-05-01T10:00:00"},
      {"project id with a space", "projectId", "migrated project"},
  };
  for (const Invalid& c : advances) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = advance_input("VERIFIED", "LEGACY_HIDDEN", kCreated);
    input[c.key] = c.value;
    EXPECT_EQ(advance(input), rejected(kValidationJson));
  }
  // The two limits differ: a recovery reference is refused at 257 bytes, a run id already at 129.
  // The time must have an upper-case T.
  const std::vector<Invalid> rollbacks{
      {"reference with a trailing space", "recoveryReference", "backup-1 "},
      {"reference of 257 bytes", "recoveryReference", std::string(257, 'r')},
      {"run of 129 bytes", "runId", std::string(129, 'r')},
      {"restored checksum of 63 digits", "restoredInventoryChecksum", std::string(63, 'a')},
      {"time with a lower-case t", "updatedAt", "2024-05-01t10:00:00Z"},
  };
  for (const Invalid& c : rollbacks) {
    SCOPED_TRACE(c.name);
    nlohmann::json input = rollback_input(kCreated);
    input[c.key] = c.value;
    EXPECT_EQ(rollback(input), rejected(kValidationJson));
  }
  // Now nothing in the input is wrong, and the locked store is what remains to refuse. Together
  // with the cases above this fixes the order: form first, then the lock.
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", kCreated), rejected(kLockedJson));
  EXPECT_EQ(rollback(rollback_input(kCreated)), rejected(kLockedJson));
  unlock();
  EXPECT_EQ(advance(advance_input("VERIFIED", "LEGACY_HIDDEN", kCreated), "call-1"),
            rejected(kLockedJson));
  // A run that does not exist is a validation error here, whereas spatial_migration_get answers
  // null for it.
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", kCreated), rejected(kValidationJson)) << "no run";
}

TEST_F(StageCommandTest, EachAdvanceMovesOneStageAndARepeatAnswersTheStoredRun) {
  ASSERT_TRUE(session().is_object());
  unlock();
  walk_to("revision");
  // Starts counting after the walk, so the updates made by the replayed calls are left out and the
  // first advance counts as 1.
  count_run_writes();
  const std::string_view t1 = "2024-06-01T10:00:00Z";
  // Pairs this command never makes, and a skipped stage.
  EXPECT_EQ(advance("INVENTORIED", "BACKUP_COMPLETE", t1), rejected(kConflictJson));
  EXPECT_EQ(advance("BACKUP_COMPLETE", "PROJECT_CREATED", t1), rejected(kConflictJson));
  EXPECT_EQ(advance("PROJECT_CREATED", "ARTIFACTS_IMPORTED", t1), rejected(kConflictJson));
  EXPECT_EQ(advance("PROJECT_CREATED", "PROJECT_CREATED", t1), rejected(kConflictJson));
  // Another inventory.
  nlohmann::json other = advance_input("PROJECT_CREATED", "REVISIONS_IMPORTED", t1);
  // A well-formed checksum, but not this run's, hence a conflict.
  other["inventoryChecksum"] = std::string(64, 'a');
  EXPECT_EQ(advance(other), rejected(kConflictJson));
  EXPECT_EQ(run_writes(), "0");

  // The unit-variant form reads as the text.
  const std::string revisions = run_at("REVISIONS_IMPORTED", t1).json();
  // The stage moves although one side is written as a map; the texts of the repeat below must be
  // recognised as the same advance.
  EXPECT_EQ(advance(advance_input({{"PROJECT_CREATED", nullptr}}, "REVISIONS_IMPORTED", t1)),
            CallResult(revisions));
  EXPECT_EQ(run_writes(), "1");
  // A repeat is recognised by the run already standing at `next` with the same updatedAt. It
  // answers the stored run and writes nothing, so the count stays at 1; with another time, as in
  // the last call of this group, it is a conflict.
  EXPECT_EQ(advance("PROJECT_CREATED", "REVISIONS_IMPORTED", t1), CallResult(revisions));
  nlohmann::json without_project = advance_input("PROJECT_CREATED", "REVISIONS_IMPORTED", t1);
  without_project.erase("projectId");
  EXPECT_EQ(advance(without_project), CallResult(revisions)) << "the project comes from the run";
  EXPECT_EQ(run_writes(), "1");
  EXPECT_EQ(advance("PROJECT_CREATED", "REVISIONS_IMPORTED", kCreated), rejected(kConflictJson));

  // The rest of the road: puts, items, then ARTIFACTS_IMPORTED by the
  // session; VERIFIED -> LEGACY_HIDDEN at ARTIFACTS_IMPORTED is refused.
  for (const json::Value& c : session().at("calls")) {
    // Picks by prefix the calls that store artifacts and items, in the order of the session. The
    // earlier calls were replayed by walk_to, and the stage calls are left out because this test
    // makes the advances itself with its own times.
    const std::string id = c.at("id").get<std::string>();
    if (!id.starts_with("put:") && !id.starts_with("record:") && !id.starts_with("transition:"))
      continue;
    ASSERT_TRUE(replay(id)) << id;
  }
  const std::string_view t2 = "2024-06-02T10:00:00Z";
  const std::string_view t3 = "2024-06-03T10:00:00Z";
  const std::string_view t4 = "2024-06-04T10:00:00Z";
  // Needs the artifacts and items replayed just above, since this step checks them against the
  // backup.
  ASSERT_EQ(advance("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", t2),
            CallResult(run_at("ARTIFACTS_IMPORTED", t2).json()));
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), rejected(kConflictJson));
  // The array form.
  ASSERT_EQ(advance(nlohmann::json::array({kOwner, kRun, text("inventoryChecksum"),
                                           "ARTIFACTS_IMPORTED", "VERIFIED", nullptr, t3})),
            CallResult(run_at("VERIFIED", t3).json()));
  // The advance before passed null for the project, which must not clear the one stored with the
  // run.
  EXPECT_EQ(query("SELECT project_id FROM spatial_migration_runs"), text("projectId"));
  const std::string hidden = run_at("LEGACY_HIDDEN", t4).json();
  ASSERT_EQ(advance(advance_input("VERIFIED", {{"LEGACY_HIDDEN", nullptr}}, t4)),
            CallResult(hidden));
  // One write for each of the four stages reached since counting began: REVISIONS_IMPORTED,
  // ARTIFACTS_IMPORTED, VERIFIED and LEGACY_HIDDEN. Neither the refused advances nor the puts and
  // items updated the run.
  EXPECT_EQ(run_writes(), "4");
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), CallResult(hidden));
  // Only the last advance can be repeated, and only with its own time. The pair of the stage
  // before is a conflict even with the time it was made with.
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t3), rejected(kConflictJson));
  EXPECT_EQ(advance("ARTIFACTS_IMPORTED", "VERIFIED", t3), rejected(kConflictJson));
  EXPECT_EQ(advance("LEGACY_HIDDEN", "LEGACY_HIDDEN", t4), rejected(kConflictJson));

  // A repeat checks everything again: a floor-plan item pointing elsewhere
  // breaks the prerequisites.
  const std::string floor_plan =
      "(SELECT id FROM spatial_migration_items WHERE source_key = 'vk-vastu-floorplan')";
  // Kept so that the row can be put back below; the repeat that then succeeds shows that the
  // altered destination alone caused the refusal.
  const std::string destination =
      query("SELECT destination_json FROM spatial_migration_items WHERE id = " + floor_plan);
  exec("UPDATE spatial_migration_items SET destination_json = '{\"recoveryReference\":\"" +
       std::string(kBackup) + "\",\"revisionId\":\"01890a5d-ac96-7001-8000-0000000000ff\"}' " +
       "WHERE id = " + floor_plan);
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), rejected(kConflictJson));
  exec("UPDATE spatial_migration_items SET destination_json = '" + destination +
       "' WHERE id = " + floor_plan);
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), CallResult(hidden));
  EXPECT_EQ(run_writes(), "4");

  // Rolled back, a repeat is refused at once.
  ASSERT_TRUE(rollback(rollback_input(t4)));
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), rejected(kConflictJson));
  // The rollback is the fifth write, and the refused repeat after it adds none.
  EXPECT_EQ(run_writes(), "5");
}

// Covers two races between callers that both see the run at PROJECT_CREATED: once with equal
// times, where the later one counts as a repeat, and once with different times, where it is a
// conflict.
TEST_F(StageCommandTest, OfTwoConcurrentAdvancesOneWrites) {
  ASSERT_TRUE(session().is_object());
  unlock();
  walk_to("revision");
  count_run_writes();
  const std::string_view t1 = "2024-06-01T10:00:00Z";
  const std::string_view t2 = "2024-06-02T10:00:00Z";
  {
    auto a = std::async(std::launch::async,
                        [&] { return advance("PROJECT_CREATED", "REVISIONS_IMPORTED", t1); });
    auto b = std::async(std::launch::async,
                        [&] { return advance("PROJECT_CREATED", "REVISIONS_IMPORTED", t1); });
    const CallResult first = vk::testing::get_within(std::move(a), "the first advance");
    const CallResult second = vk::testing::get_within(std::move(b), "the second advance");
    // Whichever comes second finds the run at REVISIONS_IMPORTED with its own time, so both get
    // the same answer although only one wrote.
    EXPECT_EQ(first, CallResult(run_at("REVISIONS_IMPORTED", t1).json()));
    EXPECT_EQ(second, first);
    EXPECT_EQ(run_writes(), "1");
  }
  // Puts the run back for the second race. This UPDATE fires the trigger too and is counted.
  set_run(kRun, "stage = 'PROJECT_CREATED'");
  {
    auto a = std::async(std::launch::async,
                        [&] { return advance("PROJECT_CREATED", "REVISIONS_IMPORTED", t1); });
    auto b = std::async(std::launch::async,
                        [&] { return advance("PROJECT_CREATED", "REVISIONS_IMPORTED", t2); });
    const CallResult first = vk::testing::get_within(std::move(a), "the first advance");
    const CallResult second = vk::testing::get_within(std::move(b), "the second advance");
    // Which call wins is open, so the test asks only that exactly one does and derives the rest
    // from it.
    ASSERT_NE(first.has_value(), second.has_value()) << "exactly one may win";
    const std::string_view winner = first ? t1 : t2;
    EXPECT_EQ(first ? first : second, CallResult(run_at("REVISIONS_IMPORTED", winner).json()));
    EXPECT_EQ(first ? second : first, rejected(kConflictJson));
    // The stored time must be the winner's, so the loser's refusal left no trace in the row.
    EXPECT_EQ(query("SELECT updated_at FROM spatial_migration_runs"), winner);
    // One write from the first race, one from setting the stage back, one from the winner here: 1
    // + 1 + 1 = 3.
    EXPECT_EQ(run_writes(), "3");
  }
}

// Spoils one thing at a time at the step to ARTIFACTS_IMPORTED and repairs it before the next. A
// repair left out would make the following refusal prove nothing, and the final advance would
// fail.
TEST_F(StageCommandTest, TheItemsAndImportedArtifactsMustBeTheBackedUpSources) {
  ASSERT_TRUE(session().is_object());
  unlock();
  walk_to("transition:indexeddb:velkor-vastu/captures");
  const std::string_view t2 = "2024-06-02T10:00:00Z";
  // The same call with the same time throughout: the refusals leave the run at REVISIONS_IMPORTED,
  // so it can be tried again after each repair.
  const auto advance_to_artifacts = [&] {
    return advance("REVISIONS_IMPORTED", "ARTIFACTS_IMPORTED", t2);
  };

  // An item for a source the backup holds as MISSING.
  exec(
      "INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, "
      "destination_json, warning_json, updated_at) VALUES ('" +
      std::string(64, 'f') + "', '" + std::string(kRun) + "', 'vk-vastu-graph', '" +
      std::string(64, 'e') + "', 'RECOVERY_ONLY', '{\"recoveryReference\":\"" +
      std::string(kBackup) + "\"}', '[]', '" + std::string(kCreated) + "')");
  // A surplus or misdirected item is a conflict; content that does not match its source, as in the
  // next case, is an integrity error.
  EXPECT_EQ(advance_to_artifacts(), rejected(kConflictJson));
  exec("DELETE FROM spatial_migration_items WHERE source_key = 'vk-vastu-graph'");

  // An artifact whose value was re-sealed with another number: it opens, but
  // no longer carries its source.
  exec("CREATE TABLE test_saved AS SELECT * FROM spatial_artifacts");
  reseal(kAyadi);
  EXPECT_EQ(advance_to_artifacts(), rejected(kIntegrityJson));
  // Nonce, ciphertext and checksum go back together, because a ciphertext opens only with the
  // nonce it was sealed with. The subqueries match by id, so each row gets its own values again.
  exec(
      "UPDATE spatial_artifacts SET nonce = (SELECT nonce FROM test_saved WHERE test_saved.id = "
      "spatial_artifacts.id), ciphertext = (SELECT ciphertext FROM test_saved WHERE "
      "test_saved.id = spatial_artifacts.id), ciphertext_checksum = (SELECT ciphertext_checksum "
      "FROM test_saved WHERE test_saved.id = spatial_artifacts.id)");

  // An imported item whose destination names no artifact that exists.
  const std::string compare_item = "(SELECT id FROM spatial_migration_items WHERE source_key = '" +
                                   std::string(kPlanCompare) + "')";
  // Saved before the row is changed, to restore the exact text afterwards.
  const std::string destination =
      query("SELECT destination_json FROM spatial_migration_items WHERE id = " + compare_item);
  exec(
      "UPDATE spatial_migration_items SET destination_json = '{\"artifactId\":\"nothing\","
      "\"recoveryReference\":\"" +
      std::string(kBackup) + "\"}' WHERE id = " + compare_item);
  EXPECT_EQ(advance_to_artifacts(), rejected(kConflictJson));
  exec("UPDATE spatial_migration_items SET destination_json = '" + destination +
       "' WHERE id = " + compare_item);

  // Items stored out of registry order still match by key and checksum.
  exec(
      "CREATE TABLE test_items AS SELECT * FROM spatial_migration_items; DELETE FROM "
      "spatial_migration_items; INSERT INTO spatial_migration_items SELECT * FROM test_items "
      "ORDER BY CASE source_key WHEN 'vk-vastu-floorplan' THEN 1 ELSE 0 END, source_key DESC");
  EXPECT_NE(query("SELECT source_key FROM spatial_migration_items ORDER BY rowid LIMIT 1"),
            "vk-vastu-floorplan");
  // Also confirms that the repairs above were complete, as this is the call refused before.
  ASSERT_EQ(advance_to_artifacts(), CallResult(run_at("ARTIFACTS_IMPORTED", t2).json()));

  // At LEGACY_HIDDEN the artifacts are visible ones: a repeat opens each with
  // the envelope of its own key version and still checks what it carries.
  const std::string_view t3 = "2024-06-03T10:00:00Z";
  const std::string_view t4 = "2024-06-04T10:00:00Z";
  ASSERT_TRUE(advance("ARTIFACTS_IMPORTED", "VERIFIED", t3));
  const std::string hidden = run_at("LEGACY_HIDDEN", t4).json();
  ASSERT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), CallResult(hidden));
  // Must succeed before the artifact is altered, so that the refusal below can only come from the
  // altered content.
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), CallResult(hidden));
  // Even at the last stage a repeat does not just return the stored run: it opens the artifacts
  // again and notices the changed number.
  reseal(kAyadi);
  EXPECT_EQ(advance("VERIFIED", "LEGACY_HIDDEN", t4), rejected(kIntegrityJson));
}

// Rollbacks of runs that have no project yet, and what every rollback checks
// first.
TEST_F(StageCommandTest, ARunWithoutProjectRollsBackOnceItsBackupIsNamed) {
  // Uses a run that stops at BACKUP_COMPLETE. Wrong owner, wrong backup and wrong checksum are
  // tried first, while the run is still open, so that each refusal comes from its own check.
  ASSERT_TRUE(session().is_object());
  unlock();
  const std::string_view t1 = "2024-06-01T10:00:00Z";
  ASSERT_TRUE(replay("begin"));
  EXPECT_EQ(rollback(rollback_input(t1)), rejected(kConflictJson)) << "INVENTORIED: no backup";
  ASSERT_TRUE(replay("backup"));
  // A second run of the owner, of another inventory, with its own backup.
  const GeneratedSnapshot second = generate_snapshot(scenario_of({"vk-vastu-property"}));
  ASSERT_TRUE(begin(begin_input("run-2", kOwner, second.inventory_checksum, second.present)));
  ASSERT_TRUE(store_backup(store_input(second, "backup-2", kCreated, kOwner, "run-2")));

  nlohmann::json other_owner = rollback_input(t1);
  other_owner["ownerId"] = "owner-2";
  // For another owner the run does not exist, hence the validation error, as for an unknown run.
  EXPECT_EQ(rollback(other_owner), rejected(kValidationJson));
  // A backup of another run is answered like one that does not exist: either way it is not the
  // backup of this run.
  EXPECT_EQ(rollback(rollback_input(t1, "backup-2")), rejected(kConflictJson));
  EXPECT_EQ(rollback(rollback_input(t1, "no-backup")), rejected(kConflictJson));
  nlohmann::json restored_other = rollback_input(t1);
  // A valid checksum of a real inventory, but not of the one this run backed up; restoring
  // something else does not count.
  restored_other["restoredInventoryChecksum"] = second.inventory_checksum;
  EXPECT_EQ(rollback(restored_other), rejected(kConflictJson));

  // A rollback leaves the stage where it was and records itself in resolution, rollback_reference
  // and updated_at. run_at fills in the session's project, which this run never got, so it is
  // taken out.
  RunView rolled = run_at("BACKUP_COMPLETE", t1);
  rolled.project_id.reset();
  rolled.resolution = "ROLLED_BACK";
  rolled.rollback_reference = std::string(kBackup);
  ASSERT_EQ(rollback(rollback_input(t1)), CallResult(rolled.json()));
  // Like an advance, a rollback may be repeated with the same time and answers the stored run;
  // another time is a conflict. The checksum is still compared, so a repeat does not get round
  // that check.
  EXPECT_EQ(rollback(rollback_input(t1)), CallResult(rolled.json()));
  EXPECT_EQ(rollback(rollback_input(kCreated)), rejected(kConflictJson));
  EXPECT_EQ(rollback(restored_other), rejected(kConflictJson)) << "even for a repeat";
  EXPECT_EQ(get(kOwner, kRun), CallResult(rolled.json()));
  // The run is over: nothing moves it on.
  EXPECT_EQ(replay("project"), rejected(kConflictJson));
}

// Once there is a project, a rollback is allowed only at LEGACY_HIDDEN, and only while the project
// holds nothing but what the migration put there.
TEST_F(StageCommandTest, ARunWithProjectRollsBackOnlyAtLegacyHiddenAndUntouched) {
  ASSERT_TRUE(session().is_object());
  unlock();
  walk_to("stage:VERIFIED");
  const std::string_view t1 = "2024-06-01T10:00:00Z";
  EXPECT_EQ(rollback(rollback_input(t1)), rejected(kConflictJson)) << "VERIFIED";
  ASSERT_TRUE(replay("stage:LEGACY_HIDDEN"));
  // Answers "null" for a project that is hidden, so it tells whether the project can be seen,
  // before the rollback and after it.
  const auto visible = [&] {
    return call("spatial_project_get", {{"ownerId", kOwner}, {"projectId", text("projectId")}});
  };
  ASSERT_TRUE(visible());
  EXPECT_NE(*visible(), "null");

  // The file is read and replaced as a whole, so the store is locked first and unlocked again only
  // when the file is in place.
  lock();
  // The database as it is right at LEGACY_HIDDEN. Each case starts from these bytes, so no case
  // inherits the rows of another.
  const std::string pristine = vk::testing::read_file(database());
  const std::string revision = text("revisionId");
  const std::string project = text("projectId");
  const std::string some_artifact = artifact_id(kPlanCompare);
  struct Work {
    const char* name;
    std::string sql;
  };
  // Each entry adds rows that the migration would not have written, standing for work done in the
  // project since. The artifact is a copy of an imported one under a new id, so it differs from
  // the others only in that no item names it; the rotation needs a second key version to point to
  // and inserts that first.
  const std::vector<Work> user_work{
      {"a second revision",
       "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
       "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
       "ordered_command_ids_json, verification_state, provenance_digest, "
       "engine_provenance_json, author_json, reason, created_at) SELECT "
       "'01890a5d-ac96-7001-8000-0000000000aa', project_id, 2, id, content_hash, 2, '" +
           std::string(64, 'e') + "', '{}', '[\"c2\"]', 'DRAFT', '" + std::string(64, 'e') +
           "', '{}', '{\"id\":\"u\",\"kind\":\"user\"}', 'Edit', created_at FROM "
           "spatial_revisions WHERE id = '" +
           revision + "'"},
      {"an analysis",
       "INSERT INTO spatial_analyses (id, project_id, revision_id, owner_id, status, "
       "engine_version, engine_provenance_json, created_at, updated_at) VALUES ('an-1', '" +
           project + "', '" + revision + "', '" + std::string(kOwner) +
           "', 'QUEUED', 'e', '{}', 'now', 'now')"},
      {"an artifact no item names",
       "INSERT INTO spatial_artifacts SELECT 'artifact-of-the-user', project_id, revision_id, "
       "owner_id, kind, storage_manifest_json, key_version, encryption_version, nonce, "
       "ciphertext, ciphertext_checksum, media_asset_id, engine_version, "
       "engine_provenance_json, created_at, updated_at FROM spatial_artifacts WHERE id = '" +
           some_artifact + "'"},
      {"a second key version",
       "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
       "nonce, ciphertext, is_current, created_at) VALUES ('" +
           project + "', 2, 'AES-256-GCM', zeroblob(12), zeroblob(48), 0, 'now')"},
      {"a key rotation",
       "INSERT INTO spatial_project_key_envelopes (project_id, key_version, wrapping_algorithm, "
       "nonce, ciphertext, is_current, created_at) VALUES ('" +
           project +
           "', 2, 'AES-256-GCM', zeroblob(12), zeroblob(48), 0, 'now'); INSERT INTO "
           "spatial_project_key_rotations (project_id, from_key_version, target_key_version, "
           "phase, started_at, updated_at) VALUES ('" +
           project + "', 1, 2, 'PREPARED', 'now', 'now')"},
  };
  for (const Work& work : user_work) {
    SCOPED_TRACE(work.name);
    // Replaces the file while the store is locked; the lock() at the end of the loop prepares the
    // next round and the restore after it.
    vk::testing::write_file(database(), pristine);
    unlock();
    exec(work.sql);
    // A conflict, because hiding the project would take the added work out of sight along with it.
    EXPECT_EQ(rollback(rollback_input(t1)), rejected(kConflictJson));
    lock();
  }
  vk::testing::write_file(database(), pristine);
  unlock();
  // The project id stays on the run this time, unlike in a rollback before the project was
  // created, and the stage stays LEGACY_HIDDEN.
  RunView rolled = run_at("LEGACY_HIDDEN", t1);
  rolled.resolution = "ROLLED_BACK";
  rolled.rollback_reference = std::string(kBackup);
  // The same call as in the loop, now on the untouched database. Its success shows that the added
  // rows were what stood in the way.
  ASSERT_EQ(rollback(rollback_input(t1)), CallResult(rolled.json()));
  EXPECT_EQ(rollback(rollback_input(t1)), CallResult(rolled.json()));
  EXPECT_EQ(visible(), CallResult("null")) << "hidden again, for good";
}

}  // namespace
}  // namespace vk::migration::testing
