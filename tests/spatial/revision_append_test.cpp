// append_revision on a real unlocked repository, where the reasons of its
// failures are visible: the replay and compare-and-set reasons, and the
// migration way in on seeded run and backup rows.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "spatial/command_fixture.hpp"
#include "spatial/revision_fixture.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/revisions.hpp"
#include "spatial/snapshot_fixture.hpp"
#include "store/key_rows.hpp"
#include "store/revision_append.hpp"
#include "store/store_fixture.hpp"

namespace vk::spatial {
namespace {

using store::MigrationRevisionAccess;
using store::PreparedRevision;
using store::RevisionAppendOutcome;
using store::StoreErrorKind;
using store::StoreResult;
using testing::build_revision;
using testing::command_uuid;
using testing::CommandSpec;
using testing::kOwnerId;
using testing::kProjectId;
using testing::revision_uuid;
using testing::RevisionSpec;

// Ties the parts of a migration together: seed_run writes it into the run row, migration_spec
// repeats it in the provenance and the report, and the access given to append carries it. The run
// and backup ids below also stand as literals in seed_run's SQL, so a change here must be made
// there too.
const std::string kChecksum(64, 'c');
constexpr const char* kRunId = "run-1";
constexpr const char* kBackupId = "backup-1";

// The number fixes both the id and the key (command(1) has "key-1"), so using a number again makes
// a replay and a fresh number makes a new command.
CommandSpec command(std::uint64_t n) {
  CommandSpec spec;
  spec.id = command_uuid(n);
  spec.key = "key-" + std::to_string(n);
  return spec;
}

// "kind" detail of a conflict, or the message of any other error.
std::string reason(const StoreResult<RevisionAppendOutcome>& result) {
  // A success reads "ok", so a case that expected a failure shows up as a plain mismatch, and
  // error() is not asked of a result that has none.
  if (result) return "ok";
  const auto* kind = result.error().detail("kind");
  return kind != nullptr ? kind->get<std::string>() : result.error().message();
}

// Each test starts from an unlocked repository with one project that has no revision yet. A
// revision goes from spec() through prepared() to append(), and footprint() tells whether the
// attempt changed the stored rows.
class RevisionAppend : public testing::CommandFixture {
 protected:
  void SetUp() override {
    // The order matters: the project is seeded into the repository, which has to be set up and
    // unlocked before that.
    CommandFixture::SetUp();
    unlock();
    seed_project(kOwnerId, kProjectId);
    snapshot_ = testing::reference_snapshot();
  }

  // The revision id follows from the number alone, so two specs with the same number share an id
  // even when their commands differ. Number and parent are not checked against each other here,
  // which lets a test build a chain that does not fit.
  RevisionSpec spec(std::int64_t number, std::optional<std::string> parent_id,
                    std::optional<std::string> parent_hash, std::vector<CommandSpec> commands) {
    RevisionSpec revision;
    revision.owner = kOwnerId;
    revision.project = kProjectId;
    revision.revision_id = revision_uuid(static_cast<std::uint64_t>(number));
    revision.number = number;
    revision.parent_id = std::move(parent_id);
    revision.parent_hash = std::move(parent_hash);
    revision.snapshot = snapshot_;
    revision.commands = std::move(commands);
    return revision;
  }

  // The rows as the command makes them from a validated input.
  PreparedRevision prepared(const RevisionSpec& revision) {
    // Cases about the command count or the JSON text alter the rows this returns, not the spec, so
    // that their change reaches append_revision without passing the steps here.
    auto input = visit_revision_append_input(build_revision(revision).input);
    EXPECT_TRUE(input) << input.error();
    EXPECT_TRUE(validate_revision_append(revision.owner, revision.project, *input));
    // The input is moved from here, so the validation has to come before it.
    auto rows = prepare_revision_rows(std::move(*input));
    EXPECT_TRUE(rows);
    return std::move(*rows);
  }

  // Without an access this is the ordinary way in, with one it is the migration way. The revision
  // is consumed, so each attempt needs a freshly prepared one.
  StoreResult<RevisionAppendOutcome> append(
      PreparedRevision revision, const std::optional<MigrationRevisionAccess>& access = {}) {
    return with_local_store([&](store::LocalStore& local_store) {
      return store::append_revision(local_store, kOwnerId, kProjectId, access, std::move(revision));
    });
  }

  // Head id, head number, count of revisions and count of commands as one text; a project without
  // revisions gives "-/0/0/0". The counts span the whole tables, so a row left behind by a failed
  // append shows even when the head stayed.
  std::string footprint() {
    return with_store([](store::Connection& connection) {
      // The coalesce is needed because in SQL a NULL head id would turn the whole concatenation
      // into NULL.
      return store::testing::query_text(
          connection,
          "SELECT coalesce(active_revision_id, '-') || '/' || active_revision_number || '/' || "
          "(SELECT count(*) FROM spatial_revisions) || '/' || "
          "(SELECT count(*) FROM spatial_commands) FROM astro_vastu_projects WHERE id = "
          "'prj-0001'");
    });
  }

  // The migration run of the project, replacing any earlier one.
  void seed_run(const std::string& stage, const std::string& resolution, bool backup) {
    with_store([&](store::Connection& connection) {
      // The run id is the same each time, so the earlier row has to go before a test can seed
      // another stage.
      store::testing::exec(connection, "DELETE FROM spatial_migration_runs");
      store::testing::exec(
          connection,
          "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, "
          "source_count, stage, resolution, created_at, updated_at) VALUES ('run-1', 'owner-7', "
          "'prj-0001', '" +
              kChecksum + "', 1, '" + stage + "', '" + resolution +
              "', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
      if (backup) {
        store::testing::exec(
            connection,
            "INSERT INTO spatial_migration_backups (id, run_id, encryption_version, algorithm, "
            "nonce, ciphertext, checksum, verified_at, created_at) VALUES ('backup-1', 'run-1', "
            "1, 'AES-256-GCM', zeroblob(12), zeroblob(16), '" +
                std::string(64, 'd') + "', '2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
      }
    });
  }

  // The single revision a migration run imports.
  RevisionSpec migration_spec() {
    // The payload carries the same snapshot as the revision itself. Tests start from this valid
    // import and break one part at a time.
    CommandSpec import;
    import.id = command_uuid(1);
    import.key = "import-1";
    import.device = "legacy-vastu-migration-v1";
    import.type = "snapshot.initialize";
    import.payload = json::Value{{ "snapshot", snapshot_ }};
    RevisionSpec revision = spec(1, std::nullopt, std::nullopt, {import});
    revision.author = testing::migration_actor();
    revision.reason = "Loss-safe import of legacy Vevir floorplan";
    // These three members are the exact set: the case that adds a fourth is refused.
    revision.engine_provenance = json::Value{{"migrationVersion", 1},
                                             {"adapter", "floorPlanV1ToSpatialProject"},
                                             {"inventoryChecksum", kChecksum}};
    // The backup id and checksum must name the backup and run that seed_run stores; a report
    // naming "backup-2" is refused.
    revision.migration_report = json::Value{{"migrationVersion", 1},
                                            {"inventoryChecksum", kChecksum},
                                            {"backupId", kBackupId},
                                            {"projectId", kProjectId},
                                            {"sources", json::Value::array()}};
    return revision;
  }

  // Copied into every spec, so the revisions of a test differ in number, parent and commands, not
  // in content.
  json::Value snapshot_;
};

TEST_F(RevisionAppend, FailureReasonsAndReplays) {
  // Two commands, so that a later attempt can bring a part of them, more than them, or the same
  // ones in another order.
  const RevisionSpec first = spec(1, std::nullopt, std::nullopt, {command(1), command(2)});
  auto appended = append(prepared(first));
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_FALSE(appended->replayed);
  EXPECT_TRUE(appended->active_revision_moved);
  const std::string hash1 = appended->revision.content_hash;
  // Moves the head to 2, so that the replays of the first revision below concern one that is no
  // longer the head.
  const RevisionSpec second = spec(2, first.revision_id, hash1, {command(3)});
  ASSERT_TRUE(append(prepared(second)));
  // Taken before the replay, so a replay that wrote rows would also show, as a mismatch in the
  // first case below.
  const std::string before = footprint();

  // The stored payload text compares as a value: member order and white
  // space do not matter, the number form does.
  PreparedRevision respaced = prepared(first);
  // Set after the preparation, so that the odd spacing reaches the comparison as it is.
  respaced.commands[0].normalized_payload_json = R"({ "verificationState" : "MEASURED" })";
  auto replayed = append(std::move(respaced));
  ASSERT_TRUE(replayed) << replayed.error().message();
  EXPECT_TRUE(replayed->replayed);
  // The head stays at 2; answering a replay of revision 1 must not pull it back.
  EXPECT_FALSE(replayed->active_revision_moved);
  EXPECT_EQ(replayed->revision.id, first.revision_id);

  struct Case {
    const char* name;
    // A function and not a finished value, so that the revision is built inside the loop, where a
    // failure in prepared() is reported under the name of its case.
    std::function<PreparedRevision()> make;
    StoreErrorKind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no command",
       [&] {
         PreparedRevision revision = prepared(first);
         revision.commands.clear();
         return revision;
       },
       StoreErrorKind::Invalid, "revision command count is invalid"},
      {"33 commands",
       [&] {
         // The two commands are filled up to 33 with copies of the first. The count is judged
         // before the repeated and already stored commands, or the answer would be a conflict.
         PreparedRevision revision = prepared(first);
         revision.commands.resize(33, revision.commands[0]);
         return revision;
       },
       StoreErrorKind::Invalid, "revision command count is invalid"},
      {"stored commands and a new one",
       [&] {
         // Commands 1 and 2 are stored and 9 is not: two of three known makes it neither a replay
         // nor a new append.
         RevisionSpec more = first;
         more.commands.push_back(command(9));
         return prepared(more);
       },
       StoreErrorKind::Conflict, "partial_replay"},
      {"the first stored command alone",
       [&] {
         // The one command sent is known, but the revision it belongs to was stored with two, so
         // the request is not the same one.
         RevisionSpec fewer = first;
         fewer.commands.pop_back();
         return prepared(fewer);
       },
       StoreErrorKind::Conflict, "idempotency_conflict"},
      {"the stored commands swapped",
       [&] {
         // Both commands are known and complete; their order alone makes this a different request.
         RevisionSpec swapped = first;
         std::swap(swapped.commands[0], swapped.commands[1]);
         return prepared(swapped);
       },
       StoreErrorKind::Conflict, "idempotency_conflict"},
      {"a payload with another member",
       [&] {
         PreparedRevision revision = prepared(second);
         revision.commands[0].normalized_payload_json = R"({"verificationState":"MEASURED","n":1})";
         return revision;
       },
       StoreErrorKind::Conflict, "idempotency_conflict"},
      {"another engine provenance",
       [&] {
         // The commands match the stored ones here, so a replay has to compare the revision's own
         // fields as well.
         PreparedRevision revision = prepared(second);
         revision.engine_provenance_json = R"({"build":7.0,"engine":"vk-layout"})";
         return revision;
       },
       StoreErrorKind::Conflict, "idempotency_conflict"},
      {"a parent older than the head",
       [&] { return prepared(spec(2, first.revision_id, hash1, {command(4)})); },
       StoreErrorKind::Conflict, "cas_conflict"},
  };
  // Whatever the reason, a refused append must leave the head and both row counts as they were.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = append(c.make());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.kind);
    EXPECT_EQ(reason(result), c.reason);
    EXPECT_EQ(footprint(), before);
  }
}

TEST_F(RevisionAppend, TheHeadMovesOnlyByOne) {
  const RevisionSpec first = spec(1, std::nullopt, std::nullopt, {command(1)});
  auto one = append(prepared(first));
  ASSERT_TRUE(one);
  const std::string hash1 = one->revision.content_hash;
  const std::string before = footprint();

  // The parent is the true head, so the compare-and-set holds and only the number is wrong: 3
  // where 2 has to follow 1.
  RevisionSpec skipping = spec(3, first.revision_id, hash1, {command(2)});
  EXPECT_EQ(reason(append(prepared(skipping))), "revision number does not extend the active head");
  RevisionSpec no_parent = spec(2, std::nullopt, std::nullopt, {command(3)});
  // Poses as a first revision in a project that already has one. The id comes from 40 because that
  // of 1 is stored, which leaves the missing parent as the reason for the refusal.
  no_parent.number = 1;
  no_parent.revision_id = revision_uuid(40);
  EXPECT_EQ(reason(append(prepared(no_parent))), "cas_conflict");
  EXPECT_EQ(footprint(), before);
}

TEST_F(RevisionAppend, TheMigrationWayChecksTheRunAndTheContract) {
  const MigrationRevisionAccess access{kRunId, kChecksum};
  struct Case {
    const char* name;
    const char* stage;
    const char* resolution;
    bool backup;
    MigrationRevisionAccess access;
    std::function<void(RevisionSpec&)> change;
    std::string reason;
  };
  // Leaves the import valid, so that the run row or the access alone causes the failure.
  const auto keep = [](RevisionSpec&) {};
  // A run that is absent, does not match, is at the wrong stage or lacks a backup answers "not
  // found" alike. VERIFIED is told apart: the run is accepted there, but not for a revision that
  // is new.
  const std::vector<Case> cases = {
      {"no such run", "PROJECT_CREATED", "ACTIVE", true, {"run-2", kChecksum}, keep, "not found"},
      {"another checksum",
       "PROJECT_CREATED",
       "ACTIVE",
       true,
       {kRunId, std::string(64, 'e')},
       keep,
       "not found"},
      {"rolled back", "PROJECT_CREATED", "ROLLED_BACK", true, access, keep, "not found"},
      {"before the project", "BACKUP_COMPLETE", "ACTIVE", true, access, keep, "not found"},
      {"hidden already", "LEGACY_HIDDEN", "ACTIVE", true, access, keep, "not found"},
      {"no backup", "PROJECT_CREATED", "ACTIVE", false, access, keep, "not found"},
      {"fresh at VERIFIED", "VERIFIED", "ACTIVE", true, access, keep,
       "migration_revision_stage_conflict"},
      {"measured", "PROJECT_CREATED", "ACTIVE", true, access,
       [](RevisionSpec& revision) { revision.verification_state = "MEASURED"; },
       "migration revision contract is invalid"},
      {"two commands", "PROJECT_CREATED", "ACTIVE", true, access,
       [](RevisionSpec& revision) {
         // The copy gets its own id and key, so that the number of commands is the fault and not a
         // duplicate.
         revision.commands.push_back(revision.commands[0]);
         revision.commands[1].id = command_uuid(2);
         revision.commands[1].key = "import-2";
       },
       "migration revision contract is invalid"},
      {"a fourth provenance member", "PROJECT_CREATED", "ACTIVE", true, access,
       [](RevisionSpec& revision) { revision.engine_provenance["extra"] = true; },
       "migration revision contract is invalid"},
      {"report version 1.0", "PROJECT_CREATED", "ACTIVE", true, access,
       [](RevisionSpec& revision) { (*revision.migration_report)["migrationVersion"] = 1.0; },
       "migration revision contract is invalid"},
      {"report of another backup", "PROJECT_CREATED", "ACTIVE", true, access,
       [](RevisionSpec& revision) { (*revision.migration_report)["backupId"] = "backup-2"; },
       "migration revision contract is invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed_run(c.stage, c.resolution, c.backup);
    RevisionSpec revision = migration_spec();
    c.change(revision);
    // Even the altered imports pass the general validation in prepared(); it is the migration
    // contract inside the append that refuses them.
    EXPECT_EQ(reason(append(prepared(revision), c.access)), c.reason);
    EXPECT_EQ(footprint(), "-/0/0/0");
  }

  seed_run("PROJECT_CREATED", "ACTIVE", true);
  // The project is hidden from the ordinary way while the run is under way.
  EXPECT_EQ(reason(append(prepared(migration_spec()))), "not found");
  auto imported = append(prepared(migration_spec()), access);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_FALSE(imported->replayed);
  EXPECT_TRUE(imported->active_revision_moved);
  // The stored text has its members in alphabetical order and no white space, although
  // migration_spec lists migrationVersion first.
  EXPECT_EQ(imported->revision.migration_report_json,
            R"({"backupId":"backup-1","inventoryChecksum":")" + kChecksum +
                R"(","migrationVersion":1,"projectId":"prj-0001","sources":[]})");

  // Once the run has moved on, the same import is still answered as a replay.
  with_store([](store::Connection& connection) {
    // No WHERE is needed, since seed_run leaves a single run in the table.
    store::testing::exec(connection,
                         "UPDATE spatial_migration_runs SET stage = 'REVISIONS_IMPORTED'");
  });
  auto again = append(prepared(migration_spec()), access);
  ASSERT_TRUE(again) << again.error().message();
  // The stage check that refuses a new revision at VERIFIED must therefore not stand in the way of
  // one already stored.
  EXPECT_TRUE(again->replayed);
  EXPECT_FALSE(again->active_revision_moved);
}

TEST(RevisionRowHelpers, JsonObjectsWithExactlyTheKeys) {
  static constexpr std::string_view kKeys[] = {"a", "b"};
  EXPECT_NE(store::json_object_has_exactly_keys(json::Value{{"a", 1}, {"b", 2}}, kKeys), nullptr);
  EXPECT_EQ(store::json_object_has_exactly_keys(json::Value{{"a", 1}}, kKeys), nullptr);
  EXPECT_EQ(store::json_object_has_exactly_keys(json::Value{{"a", 1}, {"b", 2}, {"c", 3}}, kKeys),
            nullptr);
  // The count is right and one name is wrong, so comparing sizes alone would not do.
  EXPECT_EQ(store::json_object_has_exactly_keys(json::Value{{"a", 1}, {"c", 2}}, kKeys), nullptr);
  // An array whose elements equal the key names is still not an object.
  EXPECT_EQ(store::json_object_has_exactly_keys(json::Value::array({"a", "b"}), kKeys), nullptr);

  // A quote, a backslash and a control character, each of which JSON requires to be escaped.
  const std::vector<std::string> ids = {"a\"b", "c\\d", "\n"};
  EXPECT_EQ(store::write_json_string_array(ids), R"(["a\"b","c\\d","\n"])");
  // The byte 0xff occurs in no valid UTF-8 text, so the writer has to report a failure and not
  // produce broken JSON.
  EXPECT_FALSE(store::write_json_string_array(std::vector<std::string>{"\xff"}));
}

}  // namespace
}  // namespace vk::spatial
