#pragma once
// The migration commands end to end: the spatial command fixture with
// snapshots that the Node generator makes, the arguments of the run and
// backup commands, and the run's JSON written independently of the command's
// writer. Later migration commands build on the same helpers.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/value.hpp"
#include "spatial/command_fixture.hpp"
#include "spatial/migration/legacy_fixtures.hpp"
#include "spatial/migration/legacy_snapshot_peer.hpp"
#include "spatial/migration/migration_commands.hpp"
#include "store/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::migration::testing {

inline constexpr std::string_view kIndexedDbKey = "indexeddb:velkor-vastu/captures";

// A snapshot as the generator wrote it, with what the commands are sent
// beside it.
struct GeneratedSnapshot {
  json::Value snapshot;
  std::string checksum;
  std::string inventory_checksum;
  // The number of present sources: the sourceCount of its run.
  std::int64_t present = 0;
};

// A scenario of the generator: each key's legacy text, and the IndexedDB
// capture when `capture` is given. Keys left out are missing sources.
inline json::Value scenario_of(const std::vector<std::string_view>& keys,
                               std::optional<std::string_view> capture = std::nullopt) {
  json::Value scenario = {{"sources", json::Value::object()}};
  for (const auto& texts : legacy_texts()) {
    for (const std::string_view key : keys) {
      if (key == texts.key) scenario["sources"][std::string(key)] = {{"text", texts.valid}};
    }
  }
  if (capture) {
    json::Value record = {{"key", "3d"}, {"dataUrl", *capture}, {"savedAt", 1700000000000}};
    scenario["sources"][std::string(kIndexedDbKey)] = {{"records", json::Value::array({record})}};
  }
  return scenario;
}

// Every key with its valid text and an IndexedDB capture: twelve present.
inline json::Value full_scenario() {
  std::vector<std::string_view> keys;
  for (const auto& texts : legacy_texts()) keys.push_back(texts.key);
  return scenario_of(keys, "data:image/jpeg;base64,BBBB");
}

// Runs the generator over `scenario` (with `flags`); the snapshot read back
// from the short form with its padding restored when padded.
inline GeneratedSnapshot generate_snapshot(const json::Value& scenario,
                                           const std::vector<std::string>& flags = {}) {
  vk::testing::TempDir dir;
  write_json_file(dir / "scenario.json", scenario);
  std::vector<std::string> args{"--scenario", (dir / "scenario.json").string(), "--out",
                                (dir / "out").string()};
  args.insert(args.end(), flags.begin(), flags.end());
  GeneratedSnapshot generated;
  if (!run_generator(args)) return generated;
  const json::Value expected = read_json_file(dir / "out" / "expected.json");
  if (expected.contains("padding")) {
    generated.snapshot = read_json_file(dir / "out" / "snapshot.short.json");
    generated.snapshot["sources"][11]["indexedDbRecords"][0]["dataUrl"]
        .get_ref<std::string&>()
        .append(expected.at("padding").get<std::size_t>(), 'x');
  } else {
    generated.snapshot = read_json_file(dir / "out" / "snapshot.json");
  }
  generated.checksum = vk::testing::read_file(dir / "out" / "checksum.txt");
  generated.inventory_checksum = generated.snapshot.at("inventoryChecksum").get<std::string>();
  const json::Value& result = expected.at("result");
  if (result.contains("ok")) {
    generated.present = static_cast<std::int64_t>(result.at("ok").at("sources").size());
  }
  return generated;
}

inline constexpr std::string_view kOwner = "owner-1";
inline constexpr std::string_view kRun = "run-1";
inline constexpr std::string_view kBackup = "backup-1";
inline constexpr std::string_view kCreated = "2024-05-01T10:00:00Z";

// The `input` of a begin, as an object in record order.
inline nlohmann::json begin_input(std::string_view run_id, std::string_view owner_id,
                                  std::string_view inventory, nlohmann::json source_count,
                                  std::string_view created_at = kCreated) {
  nlohmann::json input = nlohmann::json::object();
  input["runId"] = run_id;
  input["ownerId"] = owner_id;
  input["inventoryChecksum"] = inventory;
  input["sourceCount"] = std::move(source_count);
  input["createdAt"] = created_at;
  return input;
}

// The `input` of a backup store of `snapshot` for the run.
inline nlohmann::json store_input(const GeneratedSnapshot& snapshot,
                                  std::string_view backup_id = kBackup,
                                  std::string_view created_at = kCreated,
                                  std::string_view owner_id = kOwner,
                                  std::string_view run_id = kRun) {
  nlohmann::json input = nlohmann::json::object();
  input["backupId"] = backup_id;
  input["ownerId"] = owner_id;
  input["runId"] = run_id;
  input["inventoryChecksum"] = snapshot.inventory_checksum;
  input["snapshotChecksum"] = snapshot.checksum;
  input["snapshot"] = snapshot.snapshot;
  input["createdAt"] = created_at;
  return input;
}

// A run as the interface sees it, written here with nlohmann's own writer.
struct RunView {
  std::string id{kRun};
  std::string owner_id{kOwner};
  std::optional<std::string> project_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string stage = "INVENTORIED";
  std::string resolution = "ACTIVE";
  std::optional<std::string> rollback_reference;
  std::string created_at{kCreated};
  std::string updated_at{kCreated};

  [[nodiscard]] std::string json() const {
    const auto optional = [](const std::optional<std::string>& text) {
      return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json run;
    run["id"] = id;
    run["ownerId"] = owner_id;
    run["projectId"] = optional(project_id);
    run["inventoryChecksum"] = inventory_checksum;
    run["sourceCount"] = source_count;
    run["stage"] = stage;
    run["resolution"] = resolution;
    run["rollbackReference"] = optional(rollback_reference);
    run["createdAt"] = created_at;
    run["updatedAt"] = updated_at;
    return run.dump();
  }
};

class MigrationCommandTest : public spatial::SpatialCommandTest {
 protected:
  MigrationCommandTest() : SpatialCommandTest(migration_command_table()) {}
  // Serves `table` in place of the spatial and migration commands.
  explicit MigrationCommandTest(framework::CommandTable table)
      : SpatialCommandTest(std::move(table)) {}

  spatial::CallResult begin(nlohmann::json input, std::string_view window = "main") {
    return call("spatial_migration_begin", {{"input", std::move(input)}}, window);
  }
  spatial::CallResult get(std::string_view owner_id, std::string_view run_id) {
    return call("spatial_migration_get", {{"ownerId", owner_id}, {"runId", run_id}});
  }
  spatial::CallResult store_backup(nlohmann::json input) {
    return call("spatial_migration_backup_store", {{"input", std::move(input)}});
  }
  spatial::CallResult read_backup(std::string_view owner_id = kOwner,
                                  std::string_view run_id = kRun) {
    return call("spatial_migration_backup_read", {{"ownerId", owner_id}, {"runId", run_id}});
  }

  // Begins the run of `snapshot` (sourceCount its present count unless
  // given) and checks the answer.
  void begin_run(const GeneratedSnapshot& snapshot, std::optional<std::int64_t> count = {},
                 std::string_view run_id = kRun) {
    RunView run;
    run.id = std::string(run_id);
    run.inventory_checksum = snapshot.inventory_checksum;
    run.source_count = count.value_or(snapshot.present);
    ASSERT_EQ(begin(begin_input(run_id, kOwner, snapshot.inventory_checksum, run.source_count)),
              spatial::CallResult(run.json()));
  }

  // Sets a column of the run by SQL, standing in for the commands that move
  // runs later on.
  void set_run(std::string_view run_id, std::string_view assignment) {
    exec("UPDATE spatial_migration_runs SET " + std::string(assignment) + " WHERE id = '" +
         std::string(run_id) + "'");
  }

  std::string query(const std::string& sql) {
    std::string text;
    with_store(
        [&](store::Connection& connection) { text = store::testing::query_text(connection, sql); });
    return text;
  }
};

}  // namespace vk::migration::testing
