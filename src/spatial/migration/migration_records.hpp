#pragma once
// The records the run and backup commands read from the page and the run
// record they answer with.
//
// Every migration input record is strict: an object of exactly its keys, each
// given once (a key the page gave twice is refused with "duplicate field
// `k`", framework/repeated_keys.hpp), or the array of its values in record
// order. Failures are the value reader's texts (framework/value_reader.hpp).
#include <cstdint>
#include <string>

#include "common/expected.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

using store::MigrationBeginInput;

// The `input` of a backup store. The snapshot is taken as it arrived.
struct MigrationBackupStoreInput {
  std::string backup_id;
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  std::string snapshot_checksum;
  json::Value snapshot;
  std::string created_at;
};

// "runId", "ownerId", "inventoryChecksum", "sourceCount", "createdAt": texts
// but "sourceCount", an integer within 64 signed bits (12.0 and 2^63 are
// refused here; -1 is read and left to the range rule).
[[nodiscard]] Expected<MigrationBeginInput, std::string> read_migration_begin_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// "backupId", "ownerId", "runId", "inventoryChecksum", "snapshotChecksum",
// "snapshot" (any JSON value, moved out of `value`), "createdAt".
[[nodiscard]] Expected<MigrationBackupStoreInput, std::string> take_migration_backup_store_input(
    json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// The rules of a begin that need no stored data, in this order: owner id, run
// id, inventory checksum (validate_owner_run_inventory), created-at (RFC
// 3339), source count (1 to 1024). The first failure is VALIDATION.
[[nodiscard]] spatial::SpatialResult<void> validate_migration_begin_input(
    const MigrationBeginInput& input);

// Appends the run as the JSON object of exactly "id", "ownerId", "projectId",
// "inventoryChecksum", "sourceCount", "stage", "resolution",
// "rollbackReference", "createdAt", "updatedAt" in this order: an absent
// project or rollback reference as null, the source count as an integer, the
// stage as its text, the resolution as stored.
void write_migration_run_json(std::string& out, const store::MigrationRun& run);
[[nodiscard]] std::string serialize_migration_run(const store::MigrationRun& run);

// Appends "key":"text" with the text escaped as JSON, and "key":null for none.
void append_text_member(std::string& out, std::string_view key, std::string_view text);
void append_optional_text_member(std::string& out, std::string_view key,
                                 const std::optional<std::string>& text);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationBeginInput> {
  static Expected<migration::MigrationBeginInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_begin_input(value, repeats);
  }
};

template <>
struct ArgReader<migration::MigrationBackupStoreInput> {
  static Expected<migration::MigrationBackupStoreInput, std::string> take(
      nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::take_migration_backup_store_input(value, repeats);
  }
};

}  // namespace vk::framework
