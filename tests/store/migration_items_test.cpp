// The item write's checks on a real encrypted file, the ones the commands
// cannot reach among them: each failure with its kind or conflict reason,
// nothing left behind.
#include "store/migration_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_rows.hpp"
#include "migration_seed.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::store {
namespace {

using testing::exec;
using testing::query_text;
using vk::testing::TempDir;

// The id comes from the run id, the key and the checksum, so two calls with the same arguments
// give equal items, which is what the repeat below relies on. The braced list is evaluated from
// left to right: the id has read the key before the third member moves it away, so the key must
// not be moved any earlier in the list.
MigrationItem pending(std::string key, std::string run_id = "run-1") {
  const std::string checksum(64, 'b');
  return {migration_item_id(run_id, key, checksum),
          run_id,
          std::move(key),
          checksum,
          "PENDING",
          std::nullopt,
          std::nullopt,
          "2024-05-03T00:00:00Z"};
}

// The tests share one stored run, run-1 of owner-a, and write to it through record_migration_item.
// Direct SQL is kept for states that this call would refuse to create.
class MigrationItems : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 2 is the run's source count, the limit that the first test fills up. A fatal failure
    // here keeps the test body from running against a store without its run.
    ASSERT_TRUE(begin_migration_run(
        store_, {"run-1", "owner-a", std::string(64, 'a'), 2, "2024-05-01T10:00:00Z"}));
  }
  std::string query(std::string_view sql) {
    // The hold is a local of the helper and ends with it, so a test can go on to call store
    // operations that are given store_ itself.
    auto hold = lock_repository_store(store_);
    return query_text(*hold, sql);
  }
  void sql(const std::string& text) {
    auto hold = lock_repository_store(store_);
    exec(*hold, text);
  }
  // The failure's kind and, for a conflict, its reason; otherwise its message.
  std::string failure(const MigrationItem& item, std::string_view owner = "owner-a") {
    // Folds the result into one string, so that success, a conflict reason and a plain message can
    // all be compared in the same way.
    auto recorded = record_migration_item(store_, owner, item);
    if (recorded) return "recorded";
    // The detail may be absent, hence the null check. An error of another kind gives its message
    // even when it carries this detail.
    const auto* reason = recorded.error().detail("kind");
    if (recorded.error().kind() == StoreErrorKind::Conflict && reason != nullptr)
      return reason->get<std::string>();
    return std::string(recorded.error().message());
  }

  // Must stay declared before store_, whose initializer uses it. Members are destroyed in reverse
  // order, so the store goes before its directory.
  TempDir dir_;
  LocalStore store_{dir_ / "zudud-aziri.db", testing::migrated_store(dir_), nullptr};
};

TEST_F(MigrationItems, RefusalsLeaveTheTableAsItWas) {
  // Each refused item differs from a valid one in a single point. Here the id has the right length
  // but is not the digest of the item's own fields.
  MigrationItem wrong_id = pending("vk-vastu-floorplan");
  wrong_id.id = std::string(64, 'f');
  MigrationItem imported = pending("vk-vastu-floorplan");
  // The status is no part of the id, so the id still fits and the refusal must come from the
  // status.
  imported.status = "IMPORTED";
  MigrationItem with_destination = pending("vk-vastu-floorplan");
  with_destination.destination_json = "{}";
  EXPECT_EQ(failure(wrong_id), msg::kMigrationItemIdInvalid);
  EXPECT_EQ(failure(imported), msg::kMigrationItemsStartPending);
  EXPECT_EQ(failure(with_destination), msg::kMigrationItemsStartPending);
  // The item itself is valid and is recorded further down. A foreign owner gets the same answer as
  // for a run that does not exist.
  EXPECT_EQ(failure(pending("vk-vastu-floorplan"), "owner-b"), msg::kNotFound);
  EXPECT_EQ(failure(pending("vk-vastu-other")), msg::kMigrationItemSourceInvalid);

  // The run expects two items: a third is refused, a repeat is not.
  EXPECT_EQ(failure(pending("vk-vastu-floorplan")), "recorded");
  EXPECT_EQ(failure(pending("vk-vastu-property")), "recorded");
  // The key is a known source, but the two places of run-1 are taken, and the full run is reported
  // as a replay mismatch.
  EXPECT_EQ(failure(pending("indexeddb:velkor-vastu/captures")), kMigrationItemReplayMismatch);
  // Comes after the run is full on purpose: a repeat has to be recognised before the count can
  // refuse it.
  EXPECT_EQ(failure(pending("vk-vastu-floorplan")), "recorded");
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_items"), "2");
}

TEST_F(MigrationItems, AStoredKeyOutsideTheTableBlocksTheOrder) {
  // Raises the limit from 2 to 12, so that the count cannot be the reason for the refusals below.
  sql("UPDATE spatial_migration_runs SET source_count = 12");
  const MigrationItem odd = pending("vk-vastu-floorplan");
  // Written directly because record_migration_item refuses keys outside the legacy table. The row
  // carries the id computed for vk-vastu-floorplan under the key legacy-odd, which sets up both
  // checks that follow.
  sql("INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, "
      "updated_at) VALUES ('" +
      odd.id + "', 'run-1', 'legacy-odd', '" + odd.source_checksum + "', 'PENDING', 'x')");
  EXPECT_EQ(failure(pending("indexeddb:velkor-vastu/captures")), kMigrationItemSourceOrderConflict);
  // The same id stored under another source is no repeat of this one.
  EXPECT_EQ(failure(odd), kMigrationItemReplayMismatch);
  // These keys hold positions 0 and 2 of the legacy table. A true result means a conflict:
  // position 3 lies behind both and passes, while 2 is already taken and 1 would come before it.
  // The skipped position 1 does not block 3, and an empty list accepts position 0.
  const std::vector<std::string> recorded{"vk-vastu-floorplan", "vk-vastu-cad"};
  EXPECT_FALSE(check_migration_item_source_order(recorded, 3));
  EXPECT_TRUE(check_migration_item_source_order(recorded, 2));
  EXPECT_TRUE(check_migration_item_source_order(recorded, 1));
  EXPECT_FALSE(check_migration_item_source_order({}, 0));
}

// The transition's store operation on the seeded run of the migration seed,
// its items set back to PENDING: the guards before the transaction, the
// checks inside it, repeats and the compare-and-set.
class MigrationItemTransitions : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hold = lock_repository_store(store_);
    testing::seed(*hold, testing::Scenario::standard());
    // The seed stores items that have already moved. Status, destination and warnings are all
    // cleared, so that each item can make its transition again.
    exec(*hold,
         "UPDATE spatial_migration_items SET status = 'PENDING', destination_json = NULL, "
         "warning_json = NULL");
  }
  std::string query(std::string_view sql) {
    auto hold = lock_repository_store(store_);
    return query_text(*hold, sql);
  }
  void sql(const std::string& text) {
    auto hold = lock_repository_store(store_);
    exec(*hold, text);
  }
  // The checksum is one digit repeated 64 times: '1' for the floor plan, '2' for the plan and '3'
  // for the property. Key and digit must match the seeded row, or the id finds no item.
  static std::string item_of(std::string_view key, char checksum_digit) {
    return migration_item_id(testing::kRunId, key, std::string(64, checksum_digit));
  }
  // The floor plan's item imported as the seeded revision.
  static MigrationItemTransition floor_plan() {
    return {testing::kOwner,
            item_of("vk-vastu-floorplan", '1'),
            "PENDING",
            "IMPORTED",
            R"({"recoveryReference":"backup-1","revisionId":"rev-1"})",
            "[]",
            "2024-05-04T00:00:00Z"};
  }
  // The property's item imported as the seeded artifact.
  static MigrationItemTransition property() {
    // Starts from a fresh copy of the floor plan's transition, so the statuses, the empty warning
    // list and the time are shared, and just the item and its destination differ.
    MigrationItemTransition transition = floor_plan();
    transition.item_id = item_of("vk-vastu-property", '3');
    transition.destination_json = R"({"artifactId":"art-1","recoveryReference":"backup-1"})";
    return transition;
  }
  // The plan's item kept for recovery.
  static MigrationItemTransition plan() {
    MigrationItemTransition transition = floor_plan();
    transition.item_id = item_of("vk-vastu-plan", '2');
    transition.next_status = "RECOVERY_ONLY";
    transition.destination_json = R"({"recoveryReference":"backup-1"})";
    transition.warning_json = R"(["A","B"])";
    return transition;
  }
  // "moved" with the stored status, or the failure's conflict reason or
  // message.
  std::string outcome(const MigrationItemTransition& transition) {
    // The status after "moved" is taken from the returned item, not from the request, so the
    // comparison also covers what the operation hands back.
    auto moved = transition_migration_item(store_, transition);
    if (moved) return "moved " + moved->status;
    const auto* reason = moved.error().detail("kind");
    if (moved.error().kind() == StoreErrorKind::Conflict && reason != nullptr)
      return reason->get<std::string>();
    return std::string(moved.error().message());
  }
  std::string rows() {
    // In SQLite, joining text with NULL gives NULL, and group_concat skips NULL values. Without
    // IFNULL a pending item would drop out of the text; with it, the item reads "PENDING - - " and
    // its time. Sorting by id lets the texts of two calls be compared.
    return query(
        "SELECT group_concat(status || ' ' || IFNULL(destination_json, '-') || ' ' || "
        "IFNULL(warning_json, '-') || ' ' || updated_at, ' | ') FROM (SELECT * FROM "
        "spatial_migration_items ORDER BY id)");
  }

  TempDir dir_;
  LocalStore store_{dir_ / "zudud-aziri.db", testing::migrated_store(dir_), nullptr};
};

TEST_F(MigrationItemTransitions, RefusalsNameTheirReasonAndLeaveTheRowsAlone) {
  const std::string before = rows();
  // Takes the transition by value, so each case changes its own copy and returns it.
  const auto with = [](MigrationItemTransition transition, auto change) {
    change(transition);
    return transition;
  };
  const std::string evidence(msg::kMigrationItemEvidenceMissing);
  struct Case {
    const char* name;
    MigrationItemTransition transition;
    std::string outcome;
  };
  // Each case breaks one point of a transition that is otherwise accepted, as the next test shows.
  // The blank recovery reference uses an ideographic space, so blankness is not limited to ASCII
  // spaces.
  const Case cases[] = {
      {"expected IMPORTED", with(plan(), [](auto& t) { t.expected_status = "IMPORTED"; }),
       std::string(kMigrationItemStatusConflict)},
      {"next PENDING", with(plan(), [](auto& t) { t.next_status = "PENDING"; }),
       std::string(kMigrationItemStatusConflict)},
      {"warnings not strings", with(plan(), [](auto& t) { t.warning_json = "[1]"; }), evidence},
      {"warnings not JSON", with(plan(), [](auto& t) { t.warning_json = "[\"A\""; }), evidence},
      {"no warnings for RECOVERY_ONLY", with(plan(), [](auto& t) { t.warning_json.reset(); }),
       evidence},
      {"no destination", with(plan(), [](auto& t) { t.destination_json.reset(); }), evidence},
      {"blank recovery reference",
       with(plan(), [](auto& t) { t.destination_json = R"({"recoveryReference":"\u3000 "})"; }),
       evidence},
      {"a second member for RECOVERY_ONLY",
       with(plan(),
            [](auto& t) { t.destination_json = R"({"artifactId":"a","recoveryReference":"b"})"; }),
       evidence},
      {"IMPORTED with a blank revision id",
       with(floor_plan(),
            [](auto& t) { t.destination_json = R"({"recoveryReference":"b","revisionId":" "})"; }),
       evidence},
      {"IMPORTED naming both",
       with(floor_plan(),
            [](auto& t) {
              t.destination_json =
                  R"({"artifactId":"art-1","recoveryReference":"b","revisionId":"rev-1"})";
            }),
       evidence},
      {"another owner", with(plan(), [](auto& t) { t.owner_id = "owner-b"; }),
       std::string(msg::kNotFound)},
      {"no such item", with(plan(), [](auto& t) { t.item_id = std::string(64, '0'); }),
       std::string(msg::kNotFound)},
      {"another backup",
       with(plan(), [](auto& t) { t.destination_json = R"({"recoveryReference":"backup-2"})"; }),
       std::string(msg::kMigrationItemRecoveryRefInvalid)},
      {"a revision the project lacks",
       with(floor_plan(),
            [](auto& t) {
              // The recovery reference stays the valid one, so that the missing revision decides
              // the answer and not the backup.
              t.destination_json = R"({"recoveryReference":"backup-1","revisionId":"rev-2"})";
            }),
       std::string(kMigrationDestinationMissing)},
      {"an artifact the project lacks",
       with(property(),
            [](auto& t) {
              t.destination_json = R"({"artifactId":"art-2","recoveryReference":"backup-1"})";
            }),
       std::string(kMigrationDestinationMissing)},
  };
  // The cases share one store and run in order. This works because a refusal leaves its item
  // PENDING; a case that moved a row would change the start of the later ones.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.transition), c.outcome);
  }
  sql("UPDATE spatial_migration_runs SET resolution = 'ROLLED_BACK'");
  EXPECT_EQ(outcome(plan()), kMigrationResolutionConflict);
  // A run that names no project matches no revision: NULL is bound.
  sql("UPDATE spatial_migration_runs SET resolution = 'ACTIVE', project_id = NULL");
  EXPECT_EQ(outcome(floor_plan()), kMigrationDestinationMissing);
  EXPECT_EQ(outcome(property()), kMigrationDestinationMissing);
  // The text covers the item table alone, so the updates of the run above do not disturb the
  // comparison.
  EXPECT_EQ(rows(), before);
}

TEST_F(MigrationItemTransitions, AnItemMovesOnceAndRepeatsOnlyByteForByte) {
  // The property moves before the floor plan although its key stands later in the legacy table:
  // the order rule for recording items does not apply to transitions.
  EXPECT_EQ(outcome(plan()), "moved RECOVERY_ONLY");
  EXPECT_EQ(outcome(property()), "moved IMPORTED");
  EXPECT_EQ(outcome(floor_plan()), "moved IMPORTED");
  const std::string moved = rows();
  EXPECT_NE(moved.find(R"(RECOVERY_ONLY {"recoveryReference":"backup-1"} ["A","B"] )"
                       "2024-05-04T00:00:00Z"),
            std::string::npos)
      << moved;
  // The request still expects PENDING while the row already says RECOVERY_ONLY. It succeeds
  // because everything else equals what is stored.
  EXPECT_EQ(outcome(plan()), "moved RECOVERY_ONLY");

  const auto with = [](MigrationItemTransition transition, auto change) {
    change(transition);
    return transition;
  };
  const std::string mismatch(kMigrationItemReplayMismatch);
  EXPECT_EQ(outcome(with(plan(), [](auto& t) { t.updated_at = "2024-05-05T00:00:00Z"; })),
            mismatch);
  EXPECT_EQ(outcome(with(plan(), [](auto& t) { t.warning_json = R"(["B","A"])"; })), mismatch);
  // The one added space leaves the JSON value the same, so the stored text is compared and not the
  // parsed list.
  EXPECT_EQ(outcome(with(plan(), [](auto& t) { t.warning_json = R"([ "A","B"])"; })), mismatch);
  // Asking for a status other than the stored one is a status conflict; the requests above ask for
  // the stored status and fail as replays.
  EXPECT_EQ(outcome(with(plan(), [](auto& t) { t.next_status = "SKIPPED_AMBIGUOUS"; })),
            kMigrationItemStatusConflict);
  EXPECT_EQ(rows(), moved);

  // A stored status equal to the request's but without warning text is no
  // repeat of anything.
  sql("UPDATE spatial_migration_items SET warning_json = NULL WHERE status = 'RECOVERY_ONLY'");
  EXPECT_EQ(outcome(plan()), mismatch);
}

}  // namespace
}  // namespace vk::store
