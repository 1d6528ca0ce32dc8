// The run's begin and the backup's store transaction on a real encrypted
// file: each failure with its kind and conflict reason, nothing left behind.
#include "store/migration_writes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "key_rows.hpp"
#include "store/migration_queries.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::store {
namespace {

using testing::exec;
using testing::query_text;
using vk::testing::TempDir;

const std::string kInventory(64, 'a');

// Called with just "run-1" it repeats one and the same request; a test overrides the field whose
// effect it wants to see.
MigrationBeginInput begin_input(std::string run_id, std::string owner_id = "owner-a",
                                std::int64_t count = 3,
                                std::string created_at = "2024-05-01T10:00:00Z") {
  return {std::move(run_id), std::move(owner_id), kInventory, count, std::move(created_at)};
}

// Both times are a day after the run's default creation time, so a test can tell whether the run's
// updated_at was taken from the backup.
MigrationBackup backup_row(std::string id, std::string run_id) {
  return {std::move(id),
          std::move(run_id),
          1,
          "AES-256-GCM",
          std::vector<std::uint8_t>(12, 7),
          std::vector<std::uint8_t>(40, 9),
          std::string(64, 'c'),
          "2024-05-02T00:00:00Z",
          "2024-05-02T00:00:00Z"};
}

// An error of another kind, or one without the detail, gives a marker text, so the comparison
// fails readably instead of reading through a null pointer.
std::string conflict_reason(const StoreError& error) {
  const auto* kind = error.detail("kind");
  return error.kind() == StoreErrorKind::Conflict && kind != nullptr ? kind->get<std::string>()
                                                                     : "<not a conflict>";
}

// Both helpers take the repository lock for their own duration only, so the test holds no lock
// when it calls the store functions.
class MigrationWrites : public ::testing::Test {
 protected:
  std::string query(std::string_view sql) {
    auto hold = lock_repository_store(store_);
    return query_text(*hold, sql);
  }
  void sql(const std::string& text) {
    auto hold = lock_repository_store(store_);
    exec(*hold, text);
  }

  // Must stay above store_, which is built from it and, as members are destroyed in reverse, goes
  // away first.
  TempDir dir_;
  LocalStore store_{dir_ / "zudud-aziri.db", testing::migrated_store(dir_), nullptr};
};

TEST_F(MigrationWrites, BeginInsertsOnceAndReplaysTheStoredRun) {
  // Counts below and above the accepted range are refused before a row exists, so the begin that
  // follows is still the first for this run.
  for (const std::int64_t count : {0, -1, 1025}) {
    auto refused = begin_migration_run(store_, begin_input("run-1", "owner-a", count));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::Invalid);
    EXPECT_EQ(refused.error().message(), msg::kMigrationSourceCountInvalid);
  }
  auto first = begin_migration_run(store_, begin_input("run-1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->stage, MigrationStage::Inventoried);
  EXPECT_EQ(first->resolution, "ACTIVE");
  EXPECT_FALSE(first->project_id.has_value());
  EXPECT_EQ(first->updated_at, "2024-05-01T10:00:00Z");

  // Moves the stored run on by hand: a replay that answered with a fresh Inventoried run, or wrote
  // one, would show.
  sql("UPDATE spatial_migration_runs SET stage = 'VERIFIED', updated_at = 'later'");
  auto replay = begin_migration_run(store_, begin_input("run-1"));
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(replay->stage, MigrationStage::Verified);
  EXPECT_EQ(replay->updated_at, "later");

  // Each input differs from the stored run in one field. run-2 is refused although its id is free,
  // because this owner already has a run for the inventory. The last one names the same instant in
  // another spelling, so the times are compared as text.
  for (const auto& other : {begin_input("run-2"), begin_input("run-1", "owner-a", 4),
                            begin_input("run-1", "owner-a", 3, "2024-05-01T10:00:00+00:00")}) {
    auto refused = begin_migration_run(store_, other);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(conflict_reason(refused.error()), kMigrationReplayMismatch);
  }
  // The id is taken by another owner's run: the insert fails on the key.
  auto taken = begin_migration_run(store_, begin_input("run-1", "owner-b"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), StoreErrorKind::Internal);
  // One row, still with the stage and time set by hand: none of the refusals inserted or changed
  // anything.
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_runs"), "1");
  EXPECT_EQ(query("SELECT stage || ' ' || updated_at FROM spatial_migration_runs"),
            "VERIFIED later");
}

// The steps share one run and each starts from the state the last one left, so they cannot be
// reordered.
TEST_F(MigrationWrites, StoreBackupChecksInOrderAndWritesRowAndStageTogether) {
  ASSERT_TRUE(begin_migration_run(store_, begin_input("run-1")));
  struct Case {
    std::string name;
    std::string setup;  // SQL run before, in the same test's database
    MigrationBackup row;
    std::string reason;  // conflict reason, or the kind's name for other errors
  };
  // The third case puts the stage back to INVENTORIED, so that the resolution alone is left to
  // refuse the backup.
  const std::vector<Case> cases{
      {"no such run", "", backup_row("b-1", "run-none"), "NotFound"},
      {"another stage without backup",
       "UPDATE spatial_migration_runs SET stage = 'PROJECT_CREATED'", backup_row("b-1", "run-1"),
       std::string(kMigrationStageConflict)},
      {"rolled back",
       "UPDATE spatial_migration_runs SET stage = 'INVENTORIED', "
       "resolution = 'ROLLED_BACK'",
       backup_row("b-1", "run-1"), std::string(kMigrationResolutionConflict)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) sql(c.setup);
    auto stored = store_migration_backup(store_, "owner-a", c.row);
    ASSERT_FALSE(stored.has_value());
    if (c.reason == "NotFound") {
      EXPECT_EQ(stored.error().kind(), StoreErrorKind::NotFound);
    } else {
      EXPECT_EQ(conflict_reason(stored.error()), c.reason);
    }
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "0");

  // The stage is INVENTORIED since the last case, so an active resolution is all the run needs to
  // take a backup.
  sql("UPDATE spatial_migration_runs SET resolution = 'ACTIVE'");
  // Another owner's view of the run finds nothing.
  EXPECT_EQ(store_migration_backup(store_, "owner-b", backup_row("b-1", "run-1")).error().kind(),
            StoreErrorKind::NotFound);
  ASSERT_TRUE(store_migration_backup(store_, "owner-a", backup_row("b-1", "run-1")));
  EXPECT_EQ(query("SELECT stage || ' ' || updated_at FROM spatial_migration_runs"),
            "BACKUP_COMPLETE 2024-05-02T00:00:00Z");
  // The new id b-2 is free; the refusal is about the run already having a backup. It is reported
  // as that and not as a stage conflict, although the run has left INVENTORIED.
  EXPECT_EQ(conflict_reason(
                store_migration_backup(store_, "owner-a", backup_row("b-2", "run-1")).error()),
            kMigrationBackupConflict);
  // Rolled back with a backup: the resolution is looked at first.
  sql("UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'");
  EXPECT_EQ(conflict_reason(
                store_migration_backup(store_, "owner-a", backup_row("b-2", "run-1")).error()),
            kMigrationResolutionConflict);

  // A backup id another run's backup holds: the insert fails and the run
  // stays where it was.
  auto second = begin_migration_run(store_, {"run-2", "owner-a", std::string(64, 'b'), 1, "t"});
  // Accepted because its inventory differs from run-1's; with the same one it would be a replay
  // mismatch.
  ASSERT_TRUE(second.has_value());
  auto taken = store_migration_backup(store_, "owner-a", backup_row("b-1", "run-2"));
  ASSERT_FALSE(taken.has_value());
  EXPECT_EQ(taken.error().kind(), StoreErrorKind::Internal);
  EXPECT_EQ(query("SELECT stage FROM spatial_migration_runs WHERE id = 'run-2'"), "INVENTORIED");
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_backups"), "1");
}

}  // namespace
}  // namespace vk::store
