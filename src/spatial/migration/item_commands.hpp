#pragma once
// A migration run's items: one per present legacy source, recorded PENDING in
// the order of the legacy source table, and read back one at a time. Both
// commands run in the migration command frame (command_frame.hpp).
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// The `input` of an item record, as it arrived. A null destination or
// warnings reads as absent.
struct MigrationItemInput {
  std::string owner_id;
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<json::Value> destination;
  std::optional<json::Value> warnings;
  std::string updated_at;
};

// A stored item with its JSON texts read.
struct MigrationItem {
  std::string id;
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<json::Value> destination;
  std::optional<json::Value> warnings;
  std::string updated_at;
};

// Reads "ownerId", "runId", "sourceKey", "sourceChecksum", "status",
// "destination", "warnings", "updatedAt" (the two JSON values may be left
// out), strict like every migration input (migration_records.hpp); the array
// form holds exactly eight values. Texts name the type "struct
// MigrationItemInput".
[[nodiscard]] Expected<MigrationItemInput, std::string> read_migration_item_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// The item with its destination and warning texts read as stored JSON; a text
// that does not read is INTEGRITY.
[[nodiscard]] spatial::SpatialResult<MigrationItem> migration_item_from_stored(
    store::MigrationItem stored);

// The item as the JSON object "id", "runId", "sourceKey", "sourceChecksum",
// "status", "destination", "warnings", "updatedAt", in this order, compact;
// an absent value is null, object keys inside in ascending byte order.
[[nodiscard]] std::string serialize_migration_item(const MigrationItem& item);

// Command `spatial_migration_item_record`, argument `input`
// (MigrationItemInput): records a PENDING item for a source that the run's
// backup holds as present with this key and checksum, and answers the item.
// VALIDATION for an input that breaks its form rules, a run without backup, a
// source the backup does not hold present; CONFLICT for a rolled-back run,
// a repeat that differs from the stored item, a source out of order or one
// more than the run expects. An identical repeat answers the stored item.
void spatial_migration_item_record(framework::Invocation invocation);

// Command `spatial_migration_item_get`, arguments `ownerId`, `runId` (request
// texts) and `itemId` (64 lower-case hex digits): the item, or null when the
// owner has no such item or it belongs to another run.
void spatial_migration_item_get(framework::Invocation invocation);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationItemInput> {
  static Expected<migration::MigrationItemInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_item_input(value, repeats);
  }
};

}  // namespace vk::framework
