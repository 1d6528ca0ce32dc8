// The project repository's statements on real encrypted database files.
#include "store/project_queries.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "key_rows.hpp"
#include "store/local_store.hpp"
#include "store/migration_queries.hpp"
#include "store/schema_migrations.hpp"
#include "store_fixture.hpp"
#include "support/eventually.hpp"
#include "support/wait.hpp"

namespace vk::store {
namespace {

using testing::insert_run;
using testing::migrated_store;
using testing::query_text;
using testing::sql;
using vk::testing::TempDir;

const std::string kHash(64, 'a');
// Filler bytes that the queries carry unopened. kWrapped serves as the wrapped key of an envelope
// and as the ciphertext of an artifact.
const std::vector<std::uint8_t> kNonce(12, 7);
const std::vector<std::uint8_t> kWrapped(48, 9);

// Organization and head are left out; a test that needs another title or an organization changes
// the returned struct before inserting it.
SpatialProjectCreateInput project_input(std::string id, std::string owner,
                                        std::string created_at = "2024-05-01T10:00:00Z") {
  return SpatialProjectCreateInput{std::move(id), std::move(owner), std::nullopt, "Hall",
                                   "residential", "en-GB",          "metre",      created_at};
}

// A project of `owner` with its key envelope, one revision and one artifact
// "art-{id}".
void seed_project(Connection& connection, const std::string& id, const std::string& owner) {
  // A failed ASSERT ends this helper only, so the calling test runs on and its later checks fail
  // as well.
  ASSERT_TRUE(insert_project(connection, project_input(id, owner)));
  ASSERT_TRUE(insert_key_envelope(
      connection,
      ProjectKeyEnvelope{id, 1, "AES-256-GCM", kNonce, kWrapped, "2024-05-01T10:00:00Z"}));
  // The command ids carry odd spaces and a line break inside the JSON text, so a reader has to
  // parse the list and cannot get by with splitting it. The project's head is not set here.
  sql(connection,
      "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
      "content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
      "provenance_digest, engine_provenance_json, author_json, reason, created_at) VALUES "
      "(?1, ?2, 1, 2, ?3, '{}', ?4, 'UNVERIFIED', ?3, '{}', ?5, 'first', "
      "'2024-05-01T10:00:00Z')",
      {"rev-" + id, id, kHash, R"([ "c-1" ,
"c-2"])",
       R"({"kind":"user","id":"o"})"});
  // Nonce and ciphertext are bound as byte spans so that they are stored as blobs, the one storage
  // class that the row reader's bytes() accepts.
  sql(connection,
      "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
      "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
      "ciphertext_checksum, engine_version, engine_provenance_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'plan', '{}', 1, 1, ?5, ?6, ?7, 'e1', '{}', 't', 't')",
      {"art-" + id, id, "rev-" + id, owner, std::span<const std::uint8_t>(kNonce),
       std::span<const std::uint8_t>(kWrapped), kHash});
}

// One flag per read path, so that a visibility rule can be checked on all six reads at once. A
// read that fails leaves its flag false.
struct Seen {
  bool listed = false;
  bool visible = false;
  bool loaded = false;
  bool envelope = false;
  bool visible_artifact = false;
  bool artifact = false;
};

// Runs the reads as `owner`, who need not be the owner of `id`. The artifact is looked up under
// the name seed_project() gives it, so a project inserted without that helper shows no artifact.
Seen seen_by(Connection& connection, const std::string& owner, const std::string& id) {
  Seen seen;
  auto list = list_visible_projects(connection, owner);
  EXPECT_TRUE(list);
  if (list) {
    for (const auto& project : *list) seen.listed = seen.listed || project.id == id;
  }
  // The outer result says whether the query ran, the optional inside whether it found a row. A
  // query error fails the test, while a missing row is an ordinary false.
  const auto present = [](const auto& result) {
    EXPECT_TRUE(result);
    return result && result->has_value();
  };
  seen.visible = present(load_visible_project(connection, owner, id));
  seen.loaded = present(load_project(connection, owner, id));
  seen.envelope = present(load_current_envelope(connection, owner, id));
  seen.visible_artifact = present(load_visible_artifact(connection, owner, "art-" + id));
  seen.artifact = present(load_artifact(connection, owner, "art-" + id));
  return seen;
}

// All projects and runs are stored before the first check, so the rule must also pick the right
// runs out of those of other projects.
TEST(ProjectVisibility, MigrationRunsOfTheOwnerHideTheirProjectUntilHidden) {
  TempDir dir;
  auto db = migrated_store(dir);
  struct Case {
    const char* what;
    std::string id;
    bool visible;  // every owner-facing read
    bool loaded;   // load_project and load_current_envelope
  };
  // A project is hidden as long as one of its owner's runs is not both at LEGACY_HIDDEN and
  // ACTIVE. So run-5 hides two-runs although run-4 is done, and rolled-back is hidden at the very
  // stage that shows hidden-active. The `loaded` reads pay no heed to runs and stop only at
  // deletion.
  const std::vector<Case> cases = {
      {"no run", "plain", true, true},
      {"run at VERIFIED", "verified", false, true},
      {"run at LEGACY_HIDDEN, ACTIVE", "hidden-active", true, true},
      {"run ROLLED_BACK at LEGACY_HIDDEN", "rolled-back", false, true},
      {"two runs, one not yet hidden", "two-runs", false, true},
      {"run of another owner", "other-owner", true, true},
      {"deleted", "deleted", false, false},
  };
  for (const auto& c : cases) seed_project(db, c.id, "owner-a");
  // Gives owner-b a project too, so the stranger in the checks below is an owner with rows and not
  // just an unknown name.
  ASSERT_TRUE(insert_project(db, project_input("b-project", "owner-b")));
  insert_run(db, "run-1", "owner-a", "verified", "VERIFIED", "ACTIVE");
  insert_run(db, "run-2", "owner-a", "hidden-active", "LEGACY_HIDDEN", "ACTIVE");
  insert_run(db, "run-3", "owner-a", "rolled-back", "LEGACY_HIDDEN", "ROLLED_BACK");
  insert_run(db, "run-4", "owner-a", "two-runs", "LEGACY_HIDDEN", "ACTIVE");
  insert_run(db, "run-5", "owner-a", "two-runs", "ARTIFACTS_IMPORTED", "ACTIVE");
  // The schema ties a run to a project of its own owner; the rule must not
  // depend on that.
  ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = OFF;"));
  // Owner-b's run names owner-a's project and stands at a stage that would hide it; owner-a must
  // still see it.
  insert_run(db, "run-6", "owner-b", "other-owner", "VERIFIED", "ACTIVE");
  ASSERT_TRUE(db.execute_batch("PRAGMA foreign_keys = ON;"));
  // Deletion is a mark on a row that stays in the table, and any text in deleted_at will do for
  // it.
  sql(db, "UPDATE astro_vastu_projects SET deleted_at = 'x' WHERE id = ?1", {"deleted"});

  for (const auto& c : cases) {
    const Seen seen = seen_by(db, "owner-a", c.id);
    EXPECT_EQ(seen.listed, c.visible) << c.what;
    EXPECT_EQ(seen.visible, c.visible) << c.what;
    EXPECT_EQ(seen.visible_artifact, c.visible) << c.what;
    EXPECT_EQ(seen.loaded, c.loaded) << c.what;
    EXPECT_EQ(seen.envelope, c.loaded) << c.what;
    EXPECT_TRUE(seen.artifact) << c.what;  // no project condition at all
    // Nothing of owner a's is any other owner's to see.
    const Seen stranger = seen_by(db, "owner-b", c.id);
    EXPECT_FALSE(stranger.visible || stranger.loaded || stranger.envelope ||
                 stranger.visible_artifact || stranger.artifact)
        << c.what;
  }

  // Once the second run is hidden too, the project shows; rolling one back
  // hides it for good.
  sql(db, "UPDATE spatial_migration_runs SET stage = 'LEGACY_HIDDEN' WHERE id = ?1", {"run-5"});
  // run-4 and run-5 are now both active at LEGACY_HIDDEN, so no run holds the project back.
  EXPECT_TRUE(seen_by(db, "owner-a", "two-runs").visible);
  sql(db, "UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK' WHERE id = ?1", {"run-5"});
  EXPECT_FALSE(seen_by(db, "owner-a", "two-runs").listed);
}

TEST(ArtifactQueries, RevisionCheckNeedsTheOwnersVisibleProjectAndItsOwnRevision) {
  TempDir dir;
  auto db = migrated_store(dir);
  // p and q stay ordinary projects, while the lines below delete one of the others and put a
  // VERIFIED run on the last.
  for (const char* id : {"p", "q", "gone", "hidden"}) seed_project(db, id, "owner-a");
  sql(db, "UPDATE astro_vastu_projects SET deleted_at = 'x' WHERE id = ?1", {"gone"});
  insert_run(db, "run-1", "owner-a", "hidden", "VERIFIED", "ACTIVE");
  struct Case {
    const char* owner;
    const char* project;
    const char* revision;
    bool holds;
  };
  // The first row holds and each other one breaks a single condition. rev-q exists but belongs to
  // q, and rev-none does not exist at all. For gone and hidden the revision is the project's own,
  // so the project's state alone decides. Each refusal is a plain false and not an error.
  for (const Case& c : std::vector<Case>{{"owner-a", "p", "rev-p", true},
                                         {"owner-b", "p", "rev-p", false},
                                         {"owner-a", "p", "rev-q", false},
                                         {"owner-a", "p", "rev-none", false},
                                         {"owner-a", "gone", "rev-gone", false},
                                         {"owner-a", "hidden", "rev-hidden", false}}) {
    auto holds = visible_project_holds_revision(db, c.owner, c.project, c.revision);
    ASSERT_TRUE(holds) << c.owner << " " << c.project << " " << c.revision;
    EXPECT_EQ(*holds, c.holds) << c.owner << " " << c.project << " " << c.revision;
  }
}

TEST(ArtifactQueries, InsertStoresEveryColumnAsGivenAndAKeyRefusalIsTheSqliteError) {
  TempDir dir;
  auto db = migrated_store(dir);
  seed_project(db, "p", "owner-a");
  // A ciphertext with zero bytes inside, which a text binding would cut.
  std::vector<std::uint8_t> ciphertext(kWrapped);
  ciphertext[0] = 0;
  // 0xFF never occurs in valid UTF-8, so these bytes cannot pass for text either.
  ciphertext[1] = 0xFF;
  // Initialized by position, so the order must follow the struct. The two times are a day apart
  // and the two JSON texts differ, so swapped columns show in the comparisons below.
  StoredArtifact row{"art-new",
                     "p",
                     "rev-p",
                     "owner-a",
                     "plan",
                     R"({"m":1})",
                     1,
                     1,
                     kNonce,
                     ciphertext,
                     kHash,
                     "media \xE2\x9C\x93",
                     "engine-1",
                     R"({"e":[1]})",
                     "2024-05-01T10:00:00Z",
                     "2024-05-02T10:00:00Z"};
  ASSERT_TRUE(insert_artifact(db, row));
  auto loaded = load_artifact(db, "owner-a", "art-new");
  ASSERT_TRUE(loaded && loaded->has_value());
  const StoredArtifact& stored = **loaded;
  EXPECT_EQ(stored.project_id, row.project_id);
  EXPECT_EQ(stored.revision_id, row.revision_id);
  EXPECT_EQ(stored.kind, row.kind);
  EXPECT_EQ(stored.storage_manifest_json, row.storage_manifest_json);
  EXPECT_EQ(stored.key_version, 1);
  EXPECT_EQ(stored.encryption_version, 1);
  EXPECT_EQ(stored.nonce, row.nonce);
  EXPECT_EQ(stored.ciphertext, row.ciphertext);
  EXPECT_EQ(stored.ciphertext_checksum, row.ciphertext_checksum);
  EXPECT_EQ(stored.media_asset_id, row.media_asset_id);
  EXPECT_EQ(stored.engine_version, row.engine_version);
  EXPECT_EQ(stored.engine_provenance_json, row.engine_provenance_json);
  EXPECT_EQ(stored.created_at, row.created_at);
  EXPECT_EQ(stored.updated_at, row.updated_at);

  // The id is still art-new, so this insert collides with the row just stored.
  row.media_asset_id.reset();
  auto again = insert_artifact(db, row);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "local store error");
  // The id is free now, but the revision does not exist, so it is the reference that refuses the
  // row.
  row.id = "art-orphan";
  row.revision_id = "rev-none";
  EXPECT_FALSE(insert_artifact(db, row));
  // The lookup itself succeeds and finds nothing: the refused insert left no row.
  EXPECT_FALSE(*load_artifact(db, "owner-a", "art-orphan"));
}

TEST(MigrationRunBinding, AnActiveRunNamesItsProjectOnlyFromTheEarliestStageThroughVerified) {
  TempDir dir;
  auto db = migrated_store(dir);
  const std::string inventory(64, 'c');
  struct Case {
    const char* stage;
    const char* resolution;
    bool from_project_created;
    bool from_revisions_imported;
  };
  // The progress argument sets the lower end of the window and VERIFIED is the upper end.
  // PROJECT_CREATED therefore passes the first question only, and LEGACY_HIDDEN, being past the
  // end, passes neither. The last case would pass if the run were active.
  const std::vector<Case> cases = {
      {"INVENTORIED", "ACTIVE", false, false},      {"BACKUP_COMPLETE", "ACTIVE", false, false},
      {"PROJECT_CREATED", "ACTIVE", true, false},   {"REVISIONS_IMPORTED", "ACTIVE", true, true},
      {"ARTIFACTS_IMPORTED", "ACTIVE", true, true}, {"VERIFIED", "ACTIVE", true, true},
      {"LEGACY_HIDDEN", "ACTIVE", false, false},    {"VERIFIED", "ROLLED_BACK", false, false},
  };
  seed_project(db, "p", "owner-a");
  for (const Case& c : cases) {
    // Clears the last case's run, so that run-1 can be inserted again and is the only run in the
    // table.
    sql(db, "DELETE FROM spatial_migration_runs", {});
    insert_run(db, "run-1", "owner-a", "p", c.stage, c.resolution, inventory);
    const std::string what = std::string(c.stage) + " " + c.resolution;
    auto from_created = active_run_names_project(db, {"owner-a", "run-1", inventory, "p"},
                                                 ActiveRunProgress::FromProjectCreated);
    auto from_imported = active_run_names_project(db, {"owner-a", "run-1", inventory, "p"},
                                                  ActiveRunProgress::FromRevisionsImported);
    ASSERT_TRUE(from_created && from_imported) << what;
    EXPECT_EQ(*from_created, c.from_project_created) << what;
    EXPECT_EQ(*from_imported, c.from_revisions_imported) << what;
    // Answers for the same stages as FromRevisionsImported, but gives back the stage itself and
    // also asks that the revision belong to the project.
    auto stage = load_artifact_import_stage(db, {"owner-a", "run-1", inventory, "p"}, "rev-p");
    ASSERT_TRUE(stage) << what;
    EXPECT_EQ(stage->has_value(), c.from_revisions_imported) << what;
    if (*stage) {
      EXPECT_EQ(migration_stage_text(**stage), c.stage);
    }
  }

  sql(db, "DELETE FROM spatial_migration_runs", {});
  seed_project(db, "q", "owner-a");
  // This run would pass both questions, so each refusal below comes from the identifiers alone.
  insert_run(db, "run-1", "owner-a", "p", "ARTIFACTS_IMPORTED", "ACTIVE", inventory);
  const std::string other_inventory(64, 'd');
  // Each entry gets one of the four parts wrong: owner, run, inventory, project. Project q exists
  // and has the same owner, but the run names p.
  for (const RunOfProject& run :
       std::vector<RunOfProject>{{"owner-b", "run-1", inventory, "p"},
                                 {"owner-a", "run-2", inventory, "p"},
                                 {"owner-a", "run-1", other_inventory, "p"},
                                 {"owner-a", "run-1", inventory, "q"}}) {
    const std::string what = std::string(run.owner_id) + " " + std::string(run.run_id) + " " +
                             std::string(run.project_id);
    // A mismatch is a false or an empty optional, not an error, so the outer result can be
    // dereferenced.
    EXPECT_FALSE(*active_run_names_project(db, run, ActiveRunProgress::FromProjectCreated)) << what;
    EXPECT_FALSE(*load_artifact_import_stage(db, run, "rev-p")) << what;
  }
  const RunOfProject bound{"owner-a", "run-1", inventory, "p"};
  // The run matches here, but rev-q is a revision of q. The next line, with p's own revision,
  // shows that nothing else stood in the way.
  EXPECT_FALSE(*load_artifact_import_stage(db, bound, "rev-q"));
  EXPECT_TRUE(*load_artifact_import_stage(db, bound, "rev-p"));
  // A run keeps hiding its project from ordinary reads, but not from itself;
  // a deleted project holds nothing.
  sql(db, "UPDATE astro_vastu_projects SET deleted_at = 'x' WHERE id = ?1", {"p"});
  EXPECT_FALSE(*load_artifact_import_stage(db, bound, "rev-p"));
}

TEST(ProjectQueries, ListIsNewestFirstThenByIdAndMapsEveryColumn) {
  TempDir dir;
  auto db = migrated_store(dir);
  // Inserted in an order that differs from the expected one, so the list cannot come out right by
  // insertion order.
  for (const char* id : {"b", "a", "c", "B"})
    ASSERT_TRUE(insert_project(db, project_input(id, "o")));
  // These three share a time, so the id decides among them. c is a day later and comes first,
  // although its id sorts last.
  sql(db, "UPDATE astro_vastu_projects SET updated_at = ?1 WHERE id IN ('a', 'b', 'B')",
      {"2024-05-02T00:00:00Z"});
  sql(db, "UPDATE astro_vastu_projects SET updated_at = ?1 WHERE id = 'c'",
      {"2024-05-03T00:00:00Z"});
  auto list = list_visible_projects(db, "o");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& project : *list) ids.push_back(project.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "B", "a", "b"}));  // bytes: 'B' < 'a'

  // The offset shows that a time is kept as the text given and not converted to UTC.
  SpatialProjectCreateInput input = project_input("full", "o", "2024-01-01T00:00:00+02:00");
  input.organization_id = "org \xE2\x9C\x93";
  ASSERT_TRUE(insert_project(db, input));
  auto loaded = load_project(db, "o", "full");
  ASSERT_TRUE(loaded && loaded->has_value());
  const SpatialProject& project = **loaded;
  EXPECT_EQ(project.owner_id, "o");
  EXPECT_EQ(project.organization_id, input.organization_id);
  EXPECT_EQ(project.title, "Hall");
  EXPECT_EQ(project.property_program, "residential");
  EXPECT_EQ(project.locale, "en-GB");
  EXPECT_EQ(project.display_unit, "metre");
  // Without a head, the revision's id and hash are absent, while its number reads as 0.
  EXPECT_FALSE(project.active_revision_id || project.active_revision_hash || project.deleted_at);
  EXPECT_EQ(project.active_revision_number, 0);
  EXPECT_EQ(project.created_at, "2024-01-01T00:00:00+02:00");
  // insert_project() takes one time and writes it to both columns.
  EXPECT_EQ(project.updated_at, project.created_at);
  EXPECT_TRUE(list_visible_projects(db, "nobody")->empty());
}

TEST(ProjectQueries, InsertRefusesAnIdHeldByAnyOwnerDeletedOrNot) {
  TempDir dir;
  auto db = migrated_store(dir);
  ASSERT_TRUE(insert_project(db, project_input("p", "owner-a")));
  ASSERT_TRUE(insert_project(db, project_input("gone", "owner-a")));
  sql(db, "UPDATE astro_vastu_projects SET deleted_at = 'x' WHERE id = ?1", {"gone"});
  // Another owner, the same owner and a deleted project's id all meet the same conflict. A repeat
  // by the same owner is not taken for a replay, and deletion does not free an id.
  for (const auto& [id, owner] : std::vector<std::pair<std::string, std::string>>{
           {"p", "owner-b"}, {"p", "owner-a"}, {"gone", "owner-b"}}) {
    auto again = insert_project(db, project_input(id, owner));
    ASSERT_FALSE(again) << id << " " << owner;
    EXPECT_EQ(again.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(again.error().message(), "spatial repository conflict");
    EXPECT_EQ(*again.error().detail("kind"), "project_id_conflict");
  }
  // A broken constraint is the database's error, not a conflict.
  SpatialProjectCreateInput blank = project_input("blank", "owner-a");
  // The id is free, so what refuses this row is the empty title.
  blank.title.clear();
  auto refused = insert_project(db, blank);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StoreErrorKind::Internal);
  EXPECT_EQ(refused.error().message(), "local store error");

  // Input that looks like SQL is only ever a value.
  const std::string hostile = "x'); DROP TABLE astro_vastu_projects; --";
  // The text is used as id and as owner, so it goes through the insert and through the conditions
  // of the lookup. Getting it back whole shows that it was bound as a value.
  ASSERT_TRUE(insert_project(db, project_input(hostile, hostile)));
  auto found = load_visible_project(db, hostile, hostile);
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, hostile);

  ASSERT_TRUE(insert_key_envelope(
      db, ProjectKeyEnvelope{"p", 1, "AES-256-GCM", kNonce, kWrapped, "2024-05-01T10:00:00Z"}));
  auto envelope = load_current_envelope(db, "owner-a", "p");
  ASSERT_TRUE(envelope && envelope->has_value());
  EXPECT_EQ((*envelope)->key_version, 1);
  EXPECT_EQ((*envelope)->wrapping_algorithm, "AES-256-GCM");
  EXPECT_EQ((*envelope)->nonce, kNonce);
  EXPECT_EQ((*envelope)->ciphertext, kWrapped);
  // The same project and key version again. Unlike a taken project id, this comes back as the
  // database's own error and not as a Conflict.
  auto twice = insert_key_envelope(
      db, ProjectKeyEnvelope{"p", 1, "AES-256-GCM", kNonce, kWrapped, "2024-05-01T10:00:00Z"});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), StoreErrorKind::Internal);
}

TEST(ProjectQueries, RevisionRowReadsItsCommandIdsStrictly) {
  TempDir dir;
  auto db = migrated_store(dir);
  seed_project(db, "p", "o");
  // The lookup takes a project and a revision but no owner, so a caller has to settle ownership
  // before it.
  auto revision = load_revision_row(db, "p", "rev-p");
  ASSERT_TRUE(revision && revision->has_value());
  EXPECT_EQ((*revision)->ordered_command_ids, (std::vector<std::string>{"c-1", "c-2"}));
  // The author comes back as the stored text, unlike the command ids, which are parsed.
  EXPECT_EQ((*revision)->author_json, R"({"kind":"user","id":"o"})");
  EXPECT_FALSE((*revision)->parent_revision_id.has_value());
  EXPECT_FALSE((*revision)->migration_report_json.has_value());
  EXPECT_EQ((*revision)->revision_number, 1);
  // An existing revision asked for under another project is simply not found.
  EXPECT_FALSE(*load_revision_row(db, "other", "rev-p"));

  // The table's checks admit these; the reader does not.
  ASSERT_TRUE(db.execute_batch("DROP TRIGGER spatial_revisions_reject_update;"));
  // All three are valid JSON arrays with one element that is not text: a number, a nested array, a
  // null. One such element fails the row; it is not skipped. The trigger had to go first because
  // it rejects updates of revisions.
  for (const char* ids : {R"(["c-1", 2])", R"([["c-1"]])", R"(["c-1", null])"}) {
    sql(db, "UPDATE spatial_revisions SET ordered_command_ids_json = ?1 WHERE id = 'rev-p'", {ids});
    auto broken = load_revision_row(db, "p", "rev-p");
    ASSERT_FALSE(broken) << ids;
    EXPECT_EQ(broken.error().kind(), StoreErrorKind::Internal);
    EXPECT_EQ(broken.error().message(), "local store error");
    // The fault is found by the reader and not by SQLite, so the detail carries OTHER in place of
    // an SQLite code.
    EXPECT_EQ(*broken.error().detail("sqlite_code"), "OTHER");
  }
}

TEST(ColumnReading, TakesOnlyTheRightStorageClass) {
  TempDir dir;
  auto db = migrated_store(dir);
  // One column for each storage class, then three edge values. C3 opens a two-byte UTF-8 sequence
  // that 28 cannot continue, so that column is text by class but not valid text. The last two are
  // an empty text and an empty blob.
  auto statement =
      db.prepare("SELECT 'text', NULL, 5, X'0001', 1.5, CAST(X'C328' AS TEXT), '', X''");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(*statement->step());
  // Reads from the row the statement stands on, so the statement must not step again while this is
  // in use.
  const RowReader row(*statement);
  // The values are column positions and must keep the order of the SELECT.
  enum Column { kText, kNull, kInt, kBlob, kReal, kBadUtf8, kEmptyText, kEmptyBlob };
  struct Case {
    Column column;
    bool text;
    bool optional_text;
    bool integer;
    bool optional_integer;
    bool bytes;
  };
  // A true means that the read is accepted, not that a value is present. NULL is accepted by the
  // optional readers and refused by the plain ones, and the optional readers loosen nothing else.
  // The real 1.5 is not rounded to an integer, so no reader takes it.
  const std::vector<Case> cases = {
      {kText, true, true, false, false, false},      {kNull, false, true, false, true, false},
      {kInt, false, false, true, true, false},       {kBlob, false, false, false, false, true},
      {kReal, false, false, false, false, false},    {kBadUtf8, false, false, false, false, false},
      {kEmptyText, true, true, false, false, false}, {kEmptyBlob, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row.text(c.column).has_value(), c.text) << c.column;
    EXPECT_EQ(row.optional_text(c.column).has_value(), c.optional_text) << c.column;
    EXPECT_EQ(row.int64(c.column).has_value(), c.integer) << c.column;
    EXPECT_EQ(row.optional_int64(c.column).has_value(), c.optional_integer) << c.column;
    EXPECT_EQ(row.bytes(c.column).has_value(), c.bytes) << c.column;
    if (!row.text(c.column)) {
      // Code 0 is SQLite's "no error", which marks the refusal as the reader's own.
      EXPECT_EQ(row.text(c.column).error().code, 0) << c.column;
    }
  }
  // Accepted and absent at once: the outer result holds, the optional inside is empty.
  EXPECT_EQ(*row.optional_text(kNull), std::nullopt);
  EXPECT_EQ(*row.int64(kInt), 5);
  EXPECT_EQ(*row.bytes(kBlob), (std::vector<std::uint8_t>{0, 1}));
  EXPECT_TRUE(row.bytes(kEmptyBlob)->empty());
}

TEST(ColumnReading, AProjectRowWithABadColumnFailsTheWholeList) {
  TempDir dir;
  auto db = migrated_store(dir);
  for (const char* id : {"a", "b"}) ASSERT_TRUE(insert_project(db, project_input(id, "o")));
  // Each statement damages one column of b: a blob as title, a locale that is not valid UTF-8, and
  // a blob in the optional organization, which may be NULL but not of another class.
  for (const char* sql :
       {"UPDATE astro_vastu_projects SET title = X'48616C6C' WHERE id = 'b'",
        "UPDATE astro_vastu_projects SET locale = CAST(X'656EFF' AS TEXT) "
        "WHERE id = 'b'",
        "UPDATE astro_vastu_projects SET organization_id = X'33' WHERE id = 'b'"}) {
    ASSERT_TRUE(db.execute(sql)) << sql;
    // Row a is intact, yet the list fails as a whole: a damaged row is reported and not silently
    // left out.
    auto list = list_visible_projects(db, "o");
    ASSERT_FALSE(list) << sql;
    EXPECT_EQ(*list.error().detail("sqlite_code"), "OTHER") << sql;
    auto single = load_project(db, "o", "b");
    ASSERT_FALSE(single) << sql;
    EXPECT_TRUE(*load_project(db, "o", "a"));
    // Puts a fresh b in place, so that the next statement's damage is the only one.
    ASSERT_TRUE(db.execute("DELETE FROM astro_vastu_projects WHERE id = 'b'"));
    ASSERT_TRUE(insert_project(db, project_input("b", "o")));
  }
}

TEST(RowReaders, CommandRowsKeepStatementOrderAndDropOrdinals) {
  TempDir dir;
  auto db = migrated_store(dir);
  // Makes command rows without touching a table; column1 is SQLite's name for the column of
  // VALUES. The last column is the ordinal. The rows come as 3, 2, 1 with ordinals 2, 1, 0, so a
  // collector that sorted by ordinal would be noticed.
  auto statement = db.prepare(
      "SELECT 'c-' || column1, '{}', CASE column1 WHEN 1 THEN NULL ELSE 'u' END, 'd', "
      "'k' || column1, NULL, 'room.add', 1, '{\"a\":1}', ?1, column1 - 1 "
      "FROM (VALUES (1), (2), (3)) ORDER BY column1 DESC");
  ASSERT_TRUE(statement);
  ASSERT_TRUE(bind_params(*statement, {kHash}));
  auto rows = collect_revision_command_rows(*statement);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3U);
  // `first` is the ordinal: the top row has column1 = 3, and 3 - 1 = 2.
  EXPECT_EQ((*rows)[0].first, 2);
  // The last row is the one with column1 = 1, for which the CASE gives a NULL user.
  EXPECT_EQ((*rows)[2].second.user_id, std::nullopt);
  // Moves the rows out, so `rows` is not to be read afterwards. Once the ordinals are gone the
  // order of the vector is all that tells the sequence, so any check of ordinals comes before
  // this.
  const auto commands = strip_command_ordinals(std::move(*rows));
  std::vector<std::string> ids;
  for (const auto& command : commands) ids.push_back(command.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c-3", "c-2", "c-1"}));
  EXPECT_EQ(commands[0].payload_hash, kHash);

  // The first row is well formed, its NULL destination included, so a collector that returned the
  // good rows alone would pass for success here.
  auto items = db.prepare(
      "SELECT 'k', ?1, 'PENDING', NULL, '{}' UNION ALL SELECT 'k2', ?1, 'IMPORTED', '{}', 7");
  ASSERT_TRUE(items);
  ASSERT_TRUE(bind_params(*items, {kHash}));
  auto collected = collect_recorded_item_rows(*items);
  ASSERT_FALSE(collected);  // the second row's warning is an integer
  EXPECT_EQ(*collected.error().detail("sqlite_code"), "OTHER");

  // A statement whose parameters are not all bound is refused before it runs.
  auto unbound = db.prepare("SELECT ?1, ?2");
  ASSERT_TRUE(unbound);
  // SQLite itself reads an unbound parameter as NULL, so without this refusal a forgotten value
  // would go unnoticed.
  EXPECT_FALSE(bind_params(*unbound, {"only one"}));
}

TEST(TextComparisons, CompareBytesAndPresence) {
  using Opt = std::optional<std::string>;
  EXPECT_TRUE(optional_text_eq(Opt(), Opt()));
  EXPECT_TRUE(optional_text_eq(Opt("a"), Opt("a")));
  EXPECT_FALSE(optional_text_eq(Opt("a"), Opt()));
  // An absent value and an empty text are different, as NULL and '' are in the database.
  EXPECT_FALSE(optional_text_eq(Opt(), Opt("")));
  EXPECT_FALSE(optional_text_eq(Opt("a"), Opt("A")));

  const std::vector<std::string> list{"a", "b", "c"};
  const std::vector<std::string_view> views{"a", "b", "x"};
  // The third argument is the number of leading elements to compare. The first two agree and the
  // third is c against x, so 2 holds and 3 does not. A count of 0 compares nothing and holds,
  // while a list shorter than the count is unequal even if what it has matches.
  EXPECT_TRUE(text_lists_equal(list, views, 2));
  EXPECT_FALSE(text_lists_equal(list, views, 3));
  EXPECT_TRUE(text_lists_equal(list, views, 0));
  EXPECT_FALSE(text_lists_equal(list, std::vector<std::string_view>{"a"}, 2));
}

TEST(StoreLock, ServesWaitersInArrivalOrder) {
  TempDir dir;
  LocalStore store(dir / "zudud-aziri.db", migrated_store(dir), nullptr);
  // Declared outside the block so that the joins come after the lock is released; joining inside
  // would wait for threads that wait for this very lock.
  std::vector<std::thread> waiters;
  {
    auto hold = lock_repository_store(store);
    // A temporary table is visible only to the connection that made it, which works here because
    // all the threads go through the store's one connection.
    ASSERT_TRUE(hold->execute_batch("CREATE TEMP TABLE arrivals (n INTEGER);"));
    for (int i = 0; i < 6; ++i) {
      // The number is captured by value because the loop moves on; the store is captured by
      // reference and outlives the threads, which are joined below.
      waiters.emplace_back([&store, i] {
        auto mine = lock_repository_store(store);
        auto done = execute_write(*mine, "INSERT INTO arrivals (n) VALUES (?1)",
                                  {static_cast<std::int64_t>(i)});
        EXPECT_TRUE(done);
      });
      // Starts the next thread only when i + 1 are queued, which fixes the arrival order as 0 to
      // 5. Started all at once, they would queue in whatever order the scheduler chose.
      ASSERT_TRUE(vk::testing::eventually(
          [&] { return store.connection.waiting() == static_cast<std::uint64_t>(i + 1); }));
    }
  }
  // The lock was given up at the end of the block, so the queue drains; after these joins all six
  // inserts are in the table.
  for (auto& waiter : waiters) vk::testing::join_within(waiter, "the waiter thread");
  auto hold = lock_repository_store(store);
  EXPECT_EQ(query_text(*hold, "SELECT group_concat(n, ',') FROM arrivals"), "0,1,2,3,4,5");
}

}  // namespace
}  // namespace vk::store
