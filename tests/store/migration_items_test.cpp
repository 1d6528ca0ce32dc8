// The item write's checks on a real encrypted file, the ones the commands
// cannot reach among them: each failure with its kind or conflict reason,
// nothing left behind.
#include "store/migration_items.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "key_rows.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_writes.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::store {
namespace {

using testing::exec;
using testing::query_text;
using vk::testing::TempDir;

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

class MigrationItems : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(begin_migration_run(
        store_, {"run-1", "owner-a", std::string(64, 'a'), 2, "2024-05-01T10:00:00Z"}));
  }
  std::string query(std::string_view sql) {
    auto hold = lock_repository_store(store_);
    return query_text(*hold, sql);
  }
  void sql(const std::string& text) {
    auto hold = lock_repository_store(store_);
    exec(*hold, text);
  }
  // The failure's kind and, for a conflict, its reason; otherwise its message.
  std::string failure(const MigrationItem& item, std::string_view owner = "owner-a") {
    auto recorded = record_migration_item(store_, owner, item);
    if (recorded) return "recorded";
    const auto* reason = recorded.error().detail("kind");
    if (recorded.error().kind() == StoreErrorKind::Conflict && reason != nullptr)
      return reason->get<std::string>();
    return std::string(recorded.error().message());
  }

  TempDir dir_;
  LocalStore store_{dir_ / "zudud-aziri.db", testing::migrated_store(dir_), nullptr};
};

TEST_F(MigrationItems, RefusalsLeaveTheTableAsItWas) {
  MigrationItem wrong_id = pending("vk-vastu-floorplan");
  wrong_id.id = std::string(64, 'f');
  MigrationItem imported = pending("vk-vastu-floorplan");
  imported.status = "IMPORTED";
  MigrationItem with_destination = pending("vk-vastu-floorplan");
  with_destination.destination_json = "{}";
  EXPECT_EQ(failure(wrong_id), msg::kMigrationItemIdInvalid);
  EXPECT_EQ(failure(imported), msg::kMigrationItemsStartPending);
  EXPECT_EQ(failure(with_destination), msg::kMigrationItemsStartPending);
  EXPECT_EQ(failure(pending("vk-vastu-floorplan"), "owner-b"), msg::kNotFound);
  EXPECT_EQ(failure(pending("vk-vastu-other")), msg::kMigrationItemSourceInvalid);

  // The run expects two items: a third is refused, a repeat is not.
  EXPECT_EQ(failure(pending("vk-vastu-floorplan")), "recorded");
  EXPECT_EQ(failure(pending("vk-vastu-property")), "recorded");
  EXPECT_EQ(failure(pending("indexeddb:velkor-vastu/captures")), kMigrationItemReplayMismatch);
  EXPECT_EQ(failure(pending("vk-vastu-floorplan")), "recorded");
  EXPECT_EQ(query("SELECT COUNT(*) FROM spatial_migration_items"), "2");
}

TEST_F(MigrationItems, AStoredKeyOutsideTheTableBlocksTheOrder) {
  sql("UPDATE spatial_migration_runs SET source_count = 12");
  const MigrationItem odd = pending("vk-vastu-floorplan");
  sql("INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, "
      "updated_at) VALUES ('" +
      odd.id + "', 'run-1', 'legacy-odd', '" + odd.source_checksum + "', 'PENDING', 'x')");
  EXPECT_EQ(failure(pending("indexeddb:velkor-vastu/captures")), kMigrationItemSourceOrderConflict);
  // The same id stored under another source is no repeat of this one.
  EXPECT_EQ(failure(odd), kMigrationItemReplayMismatch);
  const std::vector<std::string> recorded{"vk-vastu-floorplan", "vk-vastu-cad"};
  EXPECT_FALSE(check_migration_item_source_order(recorded, 3));
  EXPECT_TRUE(check_migration_item_source_order(recorded, 2));
  EXPECT_TRUE(check_migration_item_source_order(recorded, 1));
  EXPECT_FALSE(check_migration_item_source_order({}, 0));
}

}  // namespace
}  // namespace vk::store
