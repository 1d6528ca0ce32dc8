/*
 * Reads the page's begin and backup-store inputs into typed records and writes a run back as
 * compact JSON. Both readers refuse repeated keys first and then let a field table drive the
 * conversion. Reading settles only shape and type; the value rules of a begin are a separate call
 * that must follow it. The writers append to a string the caller owns, so they can be chained into
 * a larger document.
 */
#include "spatial/migration/migration_records.hpp"

#include <utility>

#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "store/migration_writes.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::read_any_value;
using framework::read_i64_value;
using framework::read_text_value;

// The order of the fields is also the order of the array form. Swapping two text fields, such as
// runId and ownerId, would raise no type error but put each value in the other's place.
constexpr auto kBeginSpec = framework::record_spec(
    "MigrationBeginInput", field<&MigrationBeginInput::run_id, read_text_value>("runId"),
    field<&MigrationBeginInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationBeginInput::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationBeginInput::source_count, read_i64_value>("sourceCount"),
    field<&MigrationBeginInput::created_at, read_text_value>("createdAt"));

// Any value is a snapshot; it is taken over, not copied.
constexpr auto kBackupStoreSpec = framework::record_spec(
    "MigrationBackupStoreInput",
    field<&MigrationBackupStoreInput::backup_id, read_text_value>("backupId"),
    field<&MigrationBackupStoreInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationBackupStoreInput::run_id, read_text_value>("runId"),
    field<&MigrationBackupStoreInput::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationBackupStoreInput::snapshot_checksum, read_text_value>("snapshotChecksum"),
    field<&MigrationBackupStoreInput::snapshot, read_any_value>("snapshot"),
    field<&MigrationBackupStoreInput::created_at, read_text_value>("createdAt"));

}  // namespace

Expected<MigrationBeginInput, std::string> read_migration_begin_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kBeginSpec);
}

Expected<MigrationBackupStoreInput, std::string> take_migration_backup_store_input(
    json::Value& value, const framework::RepeatedKeyScope& repeats) {
  // Must run while the value is still whole, because the take below moves the snapshot out of it.
  // After success the caller can't rely on the snapshot still being in `value`.
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::take_record(value, kBackupStoreSpec);
}

spatial::SpatialResult<void> validate_migration_begin_input(const MigrationBeginInput& input) {
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.inventory_checksum);
      !valid)
    return valid;
  // Both ends of the range are allowed: 1 and 1024 pass, while 0, -1 and 1025 are refused although
  // they were read as valid integers.
  if (!is_rfc3339_timestamp(input.created_at) || input.source_count < 1 ||
      input.source_count > store::kMaxMigrationSourceCount)
    return unexpected(spatial::kValidation);
  return {};
}

// Writes no comma or brace, so the caller must place the separators. The key is escaped like the
// text.
void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  json::append_json_string(out, key);
  out += ':';
  json::append_json_string(out, text);
}

void append_optional_text_member(std::string& out, std::string_view key,
                                 const std::optional<std::string>& text) {
  // Only an absent value becomes null; a present but empty text is written as "".
  if (text) return append_text_member(out, key, *text);
  json::append_json_string(out, key);
  out += ":null";
}

void write_migration_run_json(std::string& out, const store::MigrationRun& run) {
  out += '{';
  append_text_member(out, "id", run.id);
  out += ',';
  append_text_member(out, "ownerId", run.owner_id);
  out += ',';
  append_optional_text_member(out, "projectId", run.project_id);
  out += ',';
  append_text_member(out, "inventoryChecksum", run.inventory_checksum);
  // This literal holds the comma, the key and the colon in one, since the count is a bare number
  // that the text helper would put in quotes. A count of 12 gives ,"sourceCount":12.
  out += ",\"sourceCount\":";
  out += std::to_string(run.source_count);
  out += ',';
  append_text_member(out, "stage", store::migration_stage_text(run.stage));
  out += ',';
  append_text_member(out, "resolution", run.resolution);
  out += ',';
  append_optional_text_member(out, "rollbackReference", run.rollback_reference);
  out += ',';
  append_text_member(out, "createdAt", run.created_at);
  out += ',';
  append_text_member(out, "updatedAt", run.updated_at);
  out += '}';
}

std::string serialize_migration_run(const store::MigrationRun& run) {
  std::string out;
  write_migration_run_json(out, run);
  return out;
}

}  // namespace vk::migration
