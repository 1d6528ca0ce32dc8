// The migration commands as a script drives them through vk-invoke, which
// reads each call's text once: a record refuses a key given twice, while a
// free value inside it keeps the later entry.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "spatial/migration/migration_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration::testing {
namespace {

// Runs vk-invoke serially over `lines` on a fresh application-data folder,
// credentials in memory; its answer lines (the scripts it printed for the
// main window are left out).
std::string run_vk_invoke(const std::string& lines) {
  vk::testing::TempDir dir;
  vk::testing::write_file(dir / "in.txt", lines);
  const std::string command =
      "'" + std::string(VK_BIN_DIR) + "/vk-invoke' --serial --memory-credentials --app-data '" +
      (dir / "app").string() + "' < '" + (dir / "in.txt").string() + "' > '" +
      (dir / "out.txt").string() + "' 2> '" + (dir / "err.txt").string() + "'";
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << vk::testing::read_file(dir / "err.txt");
  const std::string out = vk::testing::read_file(dir / "out.txt");
  std::string answers;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = std::min(out.find('\n', at), out.size() - 1) + 1;
    const std::string_view line(out.data() + at, end - at);
    if (!line.starts_with(R"({"eval":)")) answers.append(line);
    at = end;
  }
  return answers;
}

TEST(VkInvokeMigration, ARecordRefusesARepeatedKeyAndASnapshotKeepsTheLaterEntry) {
  const GeneratedSnapshot snapshot = generate_snapshot(scenario_of({"vk-vastu-property"}));
  ASSERT_EQ(snapshot.present, 1);
  const std::string inventory = snapshot.inventory_checksum;
  // The snapshot's text with its "kind" given first with another value: the
  // later, true entry is the one read.
  const std::string snapshot_text =
      R"({"kind":"NOT_A_SNAPSHOT",)" + compact_text(snapshot.snapshot).substr(1);
  const std::string begin_fields = R"("ownerId":"owner-1","inventoryChecksum":")" + inventory +
                                   R"(","sourceCount":1,"createdAt":"2024-05-01T10:00:00Z")";
  const std::string store_fields =
      R"("backupId":"backup-1","ownerId":"owner-1","runId":"run-1","inventoryChecksum":")" +
      inventory + R"(","snapshotChecksum":")" + snapshot.checksum +
      R"(","createdAt":"2024-05-01T11:00:00Z")";
  const std::string out = run_vk_invoke(
      R"({"id":1,"cmd":"spatial_project_unlock"})"
      "\n"
      R"({"id":2,"cmd":"spatial_migration_begin","args":{"input":{"runId":"run-0",)" +
      begin_fields + R"(,"runId":"run-1"}}})" +
      "\n"
      R"({"id":3,"cmd":"spatial_migration_begin","args":{"input":{"runId":"run-1",)" +
      begin_fields + "}}}\n" +
      R"({"id":4,"cmd":"spatial_migration_backup_store","args":{"input":{)" + store_fields +
      R"(,"snapshot":)" + snapshot_text + R"(,"snapshot":)" + snapshot_text + "}}}\n" +
      R"({"id":5,"cmd":"spatial_migration_backup_store","args":{"input":{)" + store_fields +
      R"(,"snapshot":)" + snapshot_text + "}}}\n");

  RunView run;
  run.inventory_checksum = inventory;
  run.source_count = 1;
  RunView stored = run;
  stored.stage = "BACKUP_COMPLETE";
  stored.updated_at = "2024-05-01T11:00:00Z";
  EXPECT_EQ(out, R"({"id":1,"ok":{"state":"UNLOCKED"}})"
                 "\n"
                 R"({"id":2,"error":"invalid args `input` for command `spatial_migration_begin`: )"
                 R"(duplicate field `runId`"})"
                 "\n"
                 R"({"id":3,"ok":)" +
                     run.json() +
                     "}\n"
                     R"({"id":4,"error":"invalid args `input` for command )"
                     R"(`spatial_migration_backup_store`: duplicate field `snapshot`"})"
                     "\n"
                     R"({"id":5,"ok":)" +
                     stored.json() + "}\n");
}

}  // namespace
}  // namespace vk::migration::testing
