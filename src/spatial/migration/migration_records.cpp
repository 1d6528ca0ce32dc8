#include "spatial/migration/migration_records.hpp"

#include <array>
#include <utility>

#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "store/migration_writes.hpp"

namespace vk::migration {
namespace {

using framework::assign;
using framework::ReadResult;
using framework::RecordField;
using framework::RecordForm;

constexpr std::array<RecordField, 5> kBeginFields{{
    {"runId"},
    {"ownerId"},
    {"inventoryChecksum"},
    {"sourceCount"},
    {"createdAt"},
}};
constexpr RecordForm kBeginForm{"MigrationBeginInput", kBeginFields};

constexpr std::size_t kSnapshotField = 5;
constexpr std::array<RecordField, 7> kBackupStoreFields{{
    {"backupId"},
    {"ownerId"},
    {"runId"},
    {"inventoryChecksum"},
    {"snapshotChecksum"},
    {"snapshot"},
    {"createdAt"},
}};
constexpr RecordForm kBackupStoreForm{"MigrationBackupStoreInput", kBackupStoreFields};

}  // namespace

Expected<MigrationBeginInput, std::string> read_migration_begin_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  MigrationBeginInput input;
  std::array<std::string*, 5> texts{&input.run_id, &input.owner_id, &input.inventory_checksum,
                                    nullptr, &input.created_at};
  auto read = framework::read_record(
      value, kBeginForm, [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        if (texts[index] == nullptr)
          return assign(framework::read_i64_value(field), input.source_count);
        return assign(framework::read_text_value(field), *texts[index]);
      });
  if (!read) return unexpected(std::move(read.error()));
  return input;
}

Expected<MigrationBackupStoreInput, std::string> take_migration_backup_store_input(
    json::Value& value, const framework::RepeatedKeyScope& repeats) {
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  MigrationBackupStoreInput input;
  std::array<std::string*, 7> texts{
      &input.backup_id,         &input.owner_id, &input.run_id,    &input.inventory_checksum,
      &input.snapshot_checksum, nullptr,         &input.created_at};
  auto read =
      framework::read_record(value, kBackupStoreForm,
                             [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
                               // Any value is a snapshot; it is taken over once the record has
                               // read.
                               if (index == kSnapshotField) return {};
                               return assign(framework::read_text_value(field), *texts[index]);
                             });
  if (!read) return unexpected(std::move(read.error()));
  input.snapshot = std::move(value.is_object() ? value["snapshot"] : value[kSnapshotField]);
  return input;
}

spatial::SpatialResult<void> validate_migration_begin_input(const MigrationBeginInput& input) {
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.inventory_checksum);
      !valid)
    return valid;
  if (!is_rfc3339_timestamp(input.created_at) || input.source_count < 1 ||
      input.source_count > store::kMaxMigrationSourceCount)
    return unexpected(spatial::kValidation);
  return {};
}

void append_text_member(std::string& out, std::string_view key, std::string_view text) {
  json::append_json_string(out, key);
  out += ':';
  json::append_json_string(out, text);
}

void append_optional_text_member(std::string& out, std::string_view key,
                                 const std::optional<std::string>& text) {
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
