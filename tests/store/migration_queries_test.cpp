// The migration reads, the migration revision load, item identifiers and the
// legacy source table, on real encrypted database files.
#include "store/migration_queries.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <functional>
#include <string>

#include "migration_seed.hpp"

namespace vk::store {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the seed's names
using vk::testing::TempDir;

// Computed independently with Node.js:
//   node -e 'const c=require("crypto");const id=(r,k,s)=>{const h=c.createHash("sha256");
//     h.update("vk-spatial-migration-item-v1");h.update(Buffer.from([0]));
//     for(const p of [r,k,s]){const b=Buffer.from(p,"utf8");const l=Buffer.alloc(8);
//     l.writeBigUInt64BE(BigInt(b.length));h.update(l);h.update(b);}return h.digest("hex");};
//     console.log(id(RUN,KEY,CHECKSUM))'
TEST(MigrationItemId, MatchesIndependentlyComputedVectors) {
  // The three inputs of the id and the expected digest as lower-case hex.
  struct Vector {
    std::string run, key, checksum, id;
  };
  // Every part is hashed behind its length as eight big-endian bytes. "vk-vastu-plan" with "x" has
  // lengths 13 and 1, "vk-vastu-pla" with "nx" has 12 and 2: the joined bytes are equal, and the
  // lengths alone keep the digests apart. The last run id has five characters but eight bytes in
  // UTF-8, so a length counted in characters would give another digest. Empty parts still add
  // their zero lengths.
  const std::array<Vector, 5> vectors{{
      {"run-1", "vk-vastu-floorplan", std::string(64, 'a'),
       "26ec5e092b89eb83798737d56dbb49d28042fd42dcb395937f98acda84662986"},
      {"", "", "", "b708b59042d5f8cd144b57a54addeff065b9c969f70b4d7d4ce610542fdc5c8f"},
      {"run-1", "vk-vastu-plan", "x",
       "882c8edcb04fb881626839d9483f674231d20d6c68f63c13912441306e9a4cf6"},
      // The same bytes split differently between key and checksum.
      {"run-1", "vk-vastu-pla", "nx",
       "2108aa62e37410e51c9d3144ee935c5ec9b63482cb4232bebf9e19b5c1dd3b92"},
      {"r\xC3\xBCn\xC2\xB7\xC3\xB8", "indexeddb:velkor-vastu/captures",
       "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
       "4fc9180c9172eaff8f4de78bdd1eb6c72d1b51ea9dbfd764f44d799a4b1bf43f"},
  }};
  for (const auto& v : vectors) {
    EXPECT_EQ(migration_item_id(v.run, v.key, v.checksum), v.id) << v.run << "|" << v.key;
  }
}

TEST(LegacySourceRole, GivesPositionAndRoleOfExactKeysOnly) {
  // The order of the rows is part of the expectation, since the index of a row is the position the
  // lookup must return. The source order check of migration items works on these positions, so
  // moving a key changes which items may follow each other.
  const std::array<std::pair<std::string_view, std::string_view>, 12> table{{
      {"vk-vastu-floorplan", "CANONICAL_GEOMETRY"},
      {"vk-vastu-plan", "ALTERNATE_GEOMETRY"},
      {"vk-vastu-cad", "ALTERNATE_GEOMETRY"},
      {"vk-vastu-graph", "ALTERNATE_GEOMETRY"},
      {"vk-vastu-property", "ATTACHMENT"},
      {"vk-vastu-dosha-placements", "ATTACHMENT"},
      {"vk-vastu-ayadi-dims", "ATTACHMENT"},
      {"vk-vastu-remedy-checklist", "ATTACHMENT"},
      {"vk-vastu-plan-compare", "REFERENCED_ARTIFACT"},
      {"vk-vastu-3d-capture", "REFERENCED_ARTIFACT"},
      {"vk-vastu-world-jobs", "REFERENCED_ARTIFACT"},
      {"indexeddb:velkor-vastu/captures", "REFERENCED_ARTIFACT"},
  }};
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto found = legacy_source_role(table[i].first);
    // Stops the test when a key is missing, because the next lines dereference the result.
    ASSERT_TRUE(found) << table[i].first;
    EXPECT_EQ(found->first, i);
    EXPECT_EQ(found->second, table[i].second);
    // Each key contains lower-case letters, so its upper-case form always differs and must not be
    // found.
    std::string upper(table[i].first);
    // The cast to unsigned char matters because std::toupper is undefined for negative values
    // other than EOF, which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(legacy_source_role(upper)) << upper;
  }
  // Near misses: nothing at all, a trailing space, a missing last letter and a trailing NUL. The
  // explicit length 14 counts the 13 letters of the key and the NUL; without it the view would end
  // at the NUL and equal the valid key.
  const std::array<std::string_view, 4> others{"", "vk-vastu-floorplan ", "vk-vastu-floorpla",
                                               std::string_view("vk-vastu-plan\0", 14)};
  for (const std::string_view other : others) {
    EXPECT_FALSE(legacy_source_role(other)) << other;
  }
}

// Each test gets its own freshly seeded database and may damage it without affecting the others.
class MigrationQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    connection_ = migrated_store(dir_);
    seed(connection_, Scenario::standard());
  }

  // Declared before the connection, so that the connection is destroyed first and the directory
  // after it.
  TempDir dir_;
  Connection connection_;
};

TEST_F(MigrationQueries, ReadsAreScopedToTheOwner) {
  auto run = load_migration_run(connection_, kOwner, kRunId);
  // Two layers are checked: the outer result says whether the read worked, the inner optional
  // whether a row was found. Both must hold before the fields are read.
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->id, kRunId);
  EXPECT_EQ((*run)->project_id, kProjectId);
  EXPECT_EQ((*run)->inventory_checksum, kInventory);
  EXPECT_EQ((*run)->source_count, 3);
  EXPECT_EQ((*run)->stage, MigrationStage::LegacyHidden);
  EXPECT_EQ((*run)->resolution, "ACTIVE");
  EXPECT_FALSE((*run)->rollback_reference);

  // The id is computed again from the seeded key and checksum, so the lookup also shows that the
  // seed stores its items under this id.
  const std::string item_id = migration_item_id(kRunId, "vk-vastu-plan", std::string(64, '2'));
  auto item = load_migration_item(connection_, kOwner, item_id);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->source_key, "vk-vastu-plan");
  EXPECT_EQ((*item)->status, "RECOVERY_ONLY");
  EXPECT_EQ((*item)->warning_json, R"(["plan did not parse"])");
  auto by_source = load_migration_item_by_source(connection_, kOwner, kRunId, "vk-vastu-plan");
  ASSERT_TRUE(by_source && *by_source);
  // The lookup by run and key must lead to the same row as the lookup by id.
  EXPECT_EQ((*by_source)->id, item_id);

  auto backup = load_migration_backup(connection_, kOwner, kRunId);
  ASSERT_TRUE(backup && *backup);
  EXPECT_EQ((*backup)->id, kBackupId);
  EXPECT_EQ((*backup)->nonce, std::vector<std::uint8_t>(12, 1));
  EXPECT_EQ((*backup)->ciphertext.size(), 40U);

  // The owner is compared exactly: another case or an empty owner matches nothing, though all the
  // ids asked for exist.
  for (const std::string other : {"owner-b", "OWNER-A", ""}) {
    auto none_run = load_migration_run(connection_, other, kRunId);
    auto none_item = load_migration_item(connection_, other, item_id);
    auto none_source = load_migration_item_by_source(connection_, other, kRunId, "vk-vastu-plan");
    auto none_backup = load_migration_backup(connection_, other, kRunId);
    // A row of another owner is reported as a successful read without a value and not as an error,
    // so callers have to test both layers.
    ASSERT_TRUE(none_run && none_item && none_source && none_backup);
    EXPECT_FALSE(*none_run || *none_item || *none_source || *none_backup) << other;
  }
  auto wrong_key = load_migration_item_by_source(connection_, kOwner, kRunId, "VK-VASTU-PLAN");
  ASSERT_TRUE(wrong_key);
  EXPECT_FALSE(*wrong_key);
}

TEST_F(MigrationQueries, RunWithoutProjectReadsAsAbsentProject) {
  // Leaves out project_id, which must then read as absent and not as an empty string. The times
  // 'c' and 'u' differ, so that a mix-up of the two columns would show.
  sql(connection_,
      "INSERT INTO spatial_migration_runs (id, owner_id, inventory_checksum, source_count, stage, "
      "created_at, updated_at) VALUES ('run-2', ?1, ?2, 12, 'INVENTORIED', 'c', 'u')",
      {kOwner, std::string(64, '9')});
  auto run = load_migration_run(connection_, kOwner, "run-2");
  ASSERT_TRUE(run && *run);
  EXPECT_FALSE((*run)->project_id);
  EXPECT_EQ((*run)->stage, MigrationStage::Inventoried);
  EXPECT_EQ((*run)->created_at, "c");
  EXPECT_EQ((*run)->updated_at, "u");
}

TEST_F(MigrationQueries, UnreadableRunOrItemFailsAsLocalStoreError) {
  // Makes SQLite skip the CHECK constraints on this connection, so that values the schema might
  // refuse can be stored and reach the readers.
  sql(connection_, "PRAGMA ignore_check_constraints = ON");
  struct Case {
    const char* name;
    const char* damage;
    std::function<StoreResult<bool>(Connection&)> read;
  };
  // Reduces the loader's result to "was a row found" and passes its error on unchanged, which lets
  // run and item loaders share one signature in the table of cases.
  const auto run_read = [](Connection& c) -> StoreResult<bool> {
    auto run = load_migration_run(c, kOwner, kRunId);
    if (!run) return unexpected(run.error());
    return run->has_value();
  };
  const auto item_read = [](Connection& c) -> StoreResult<bool> {
    auto item = load_migration_item_by_source(c, kOwner, kRunId, "vk-vastu-plan");
    if (!item) return unexpected(item.error());
    return item->has_value();
  };
  // Each statement spoils one column. The stage name must match exactly, case included. 'three'
  // cannot be converted to a number, so SQLite keeps it as text even in an integer column.
  const std::array<Case, 6> cases{{
      {"stage in lower case", "UPDATE spatial_migration_runs SET stage = 'legacy_hidden'",
       run_read},
      {"unknown stage", "UPDATE spatial_migration_runs SET stage = 'DONE'", run_read},
      {"stage as integer", "UPDATE spatial_migration_runs SET stage = 6", run_read},
      {"source count as text", "UPDATE spatial_migration_runs SET source_count = 'three'",
       run_read},
      {"item status as blob", "UPDATE spatial_migration_items SET status = x'494d504f52544544'",
       item_read},
      {"warning as blob", "UPDATE spatial_migration_items SET warning_json = x'00'", item_read},
  }};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encloses the damage of one case, so that the next one starts from the seeded rows again.
    sql(connection_, "SAVEPOINT damage");
    sql(connection_, c.damage);
    auto read = c.read(connection_);
    // A damaged row must be an error and not "no row found", which would let a caller treat the
    // run or item as missing.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), StoreErrorKind::Internal);
    EXPECT_EQ(read.error().message(), "local store error");
    ASSERT_NE(read.error().detail("sqlite_code"), nullptr);
    EXPECT_EQ(*read.error().detail("sqlite_code"), "OTHER");
    sql(connection_, "ROLLBACK TO damage");
    // ROLLBACK TO undoes the changes but leaves the savepoint open. Without the RELEASE, the
    // savepoints would pile up over the loop.
    sql(connection_, "RELEASE damage");
  }
}

TEST_F(MigrationQueries, ItemRowReaderRefusesAParameterCountOtherThanTheStatements) {
  auto statement = connection_.prepare(
      "SELECT id, run_id, source_key, source_checksum, status, destination_json, warning_json, "
      "updated_at FROM spatial_migration_items WHERE run_id = ?1 AND source_key = ?2");
  ASSERT_TRUE(statement);
  // The statement has two parameters and gets one value. SQLite treats an unbound parameter as
  // NULL, so without a check of the count the query would quietly find nothing.
  const std::array<std::string_view, 1> one{kRunId};
  auto read = query_migration_item_row(*statement, one);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), StoreErrorKind::Internal);

  // Prepared anew, so the success below does not depend on the state in which the refused call
  // left the first statement.
  auto again = connection_.prepare(
      "SELECT id, run_id, source_key, source_checksum, status, destination_json, warning_json, "
      "updated_at FROM spatial_migration_items WHERE run_id = ?1 AND source_key = ?2");
  ASSERT_TRUE(again);
  const std::array<std::string_view, 2> two{kRunId, "vk-vastu-property"};
  auto found = query_migration_item_row(*again, two);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->status, "IMPORTED");
}

TEST(MigrationRevision, LoadsTheRunsOnlyRevisionAndItsCommand) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  seed(connection, Scenario::standard());
  auto bundle = load_migration_revision(connection, kOwner, kRunId);
  ASSERT_TRUE(bundle) << bundle.error().message();
  EXPECT_EQ(bundle->project_id, kProjectId);
  EXPECT_EQ(bundle->revision.id, kRevisionId);
  EXPECT_EQ(bundle->revision.content_hash, kContentHash);
  // Stops here if the count differs, since the next line indexes the first command.
  ASSERT_EQ(bundle->commands.size(), 1U);
  EXPECT_EQ(bundle->commands[0].id, "cmd-1");
}

// A second revision of the project, optionally made its head.
const char* const kSecondRevision =
    "INSERT INTO spatial_revisions (id, project_id, revision_number, parent_revision_id, "
    "parent_content_hash, schema_version, content_hash, normalized_snapshot_json, "
    "ordered_command_ids_json, verification_state, provenance_digest, engine_provenance_json, "
    "author_json, reason, created_at) VALUES ('rev-2', 'proj-1', 2, 'rev-1', "
    "'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', 2, "
    "'9999999999999999999999999999999999999999999999999999999999999999', '{}', '[\"cmd-9\"]', "
    "'DRAFT', 'cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc', '{}', "
    "'{\"kind\":\"user\",\"id\":\"u\"}', 'Edit', 'later')";

TEST(MigrationRevision, EveryBreachOfTheContractIsOneConflict) {
  // A case breaks the contract in one of two ways: change alters the scenario before it is seeded,
  // damage runs as SQL afterwards. The owner defaults to the seeded one, so a case names an owner
  // just when that is its point.
  struct Case {
    const char* name;
    std::function<void(Scenario&)> change;
    std::vector<std::string> damage;
    std::string owner = kOwner;
  };
  const auto none = [](Scenario&) {};
  // The plain second revision leaves the head at the first, so its mere presence is already a
  // breach. A single command with ordinal 1 leaves ordinal 0 empty. The version case stores the
  // floating-point 1.0, so a value that equals 1 as a number is not enough.
  const std::vector<Case> cases{
      {"another owner", none, {}, "owner-b"},
      {"run rolled back", none, {"UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'"}},
      {"no backup", none, {"DELETE FROM spatial_migration_backups"}},
      {"project deleted", none, {"UPDATE astro_vastu_projects SET deleted_at = 'now'"}},
      {"second revision", none, {kSecondRevision}},
      {"head at revision 2",
       none,
       {kSecondRevision,
        "UPDATE astro_vastu_projects SET active_revision_id = 'rev-2', active_revision_hash = "
        "'9999999999999999999999999999999999999999999999999999999999999999', "
        "active_revision_number = 2"}},
      {"command ordinal gap", [](Scenario& s) { s.command_ordinal = 1; }, {}},
      {"command list names another command",
       [](Scenario& s) { s.ordered_ids_json = R"(["cmd-2"])"; },
       {}},
      {"command list longer than the commands",
       [](Scenario& s) { s.ordered_ids_json = R"(["cmd-1","cmd-2"])"; },
       {}},
      {"verification state MEASURED", [](Scenario& s) { s.verification_state = "MEASURED"; }, {}},
      {"report bound to another backup",
       [](Scenario& s) { s.report["backupId"] = "backup-2"; },
       {}},
      {"report version 1.0", [](Scenario& s) { s.report["migrationVersion"] = 1.0; }, {}},
      {"report without sources", [](Scenario& s) { s.report.erase("sources"); }, {}},
      {"payload snapshot differs from the revision's",
       none,
       {"UPDATE spatial_commands SET normalized_payload_json = '{\"snapshot\":{}}' "
        "WHERE id = 'cmd-1'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Directory and database are new for each case, because the changes below are not rolled back.
    TempDir dir;
    Connection connection = migrated_store(dir);
    Scenario scenario = Scenario::standard();
    // Has to run before seed, which writes the scenario to the database; a later change would have
    // no effect.
    c.change(scenario);
    seed(connection, scenario);
    // The last case updates a command, which this trigger would reject. It is dropped for all
    // cases, so that they run through the same steps.
    sql(connection, "DROP TRIGGER spatial_commands_reject_update");
    for (const auto& statement : c.damage) sql(connection, statement);
    auto bundle = load_migration_revision(connection, c.owner, kRunId);
    ASSERT_FALSE(bundle);
    // All cases expect the same kind, message and reason, so a caller cannot tell from these a
    // foreign owner from a missing backup or a spoiled report.
    EXPECT_EQ(bundle.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(bundle.error().message(), "spatial repository conflict");
    ASSERT_NE(bundle.error().detail("kind"), nullptr);
    EXPECT_EQ(*bundle.error().detail("kind"), "migration_revision_contract_invalid");
  }
}

TEST(MigrationRevision, AnUnreadableRevisionKeepsItsDatabaseError) {
  TempDir dir;
  Connection connection = migrated_store(dir);
  seed(connection, Scenario::standard());
  sql(connection, "PRAGMA ignore_check_constraints = ON");
  // Without this the update below would be rejected and the revision would stay readable.
  sql(connection, "DROP TRIGGER spatial_revisions_reject_update");
  // Stores a blob where the loader expects text, so the row is found but cannot be read.
  sql(connection, "UPDATE spatial_revisions SET reason = x'ff'");
  auto bundle = load_migration_revision(connection, kOwner, kRunId);
  ASSERT_FALSE(bundle);
  // The failed read must stay an Internal error. Turned into the contract conflict of the test
  // above, a damaged database would look like a migration that merely breaks the rules.
  EXPECT_EQ(bundle.error().kind(), StoreErrorKind::Internal);
  EXPECT_EQ(bundle.error().message(), "local store error");
}

}  // namespace
}  // namespace vk::store
