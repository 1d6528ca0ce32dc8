/*
 * Reads the record that names a migration run and its project, and checks the texts in it. Reading
 * and checking are separate steps: the record is first filled from JSON through one field table,
 * and its contents are then judged without any stored data.
 */
#include "spatial/migration/identifier_rules.hpp"

#include "framework/value_reader.hpp"
#include "json/text_rules.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::read_text_value;
using store::MigrationAccessInput;

// Ties each JSON key to the member it fills; a new member needs a row here to be read.
constexpr auto kAccessSpec = framework::record_spec(
    "MigrationAccessInput", field<&MigrationAccessInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationAccessInput::run_id, read_text_value>("runId"),
    field<&MigrationAccessInput::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationAccessInput::project_id, read_text_value>("projectId"));

}  // namespace

spatial::SpatialResult<void> validate_owner_run_inventory(std::string_view owner_id,
                                                          std::string_view run_id,
                                                          std::string_view inventory_checksum) {
  // Whichever text fails, the answer is the same error, so the caller cannot tell them apart.
  if (!is_safe_text(owner_id) || !is_safe_text(run_id) ||
      !is_lower_hex_digest(inventory_checksum)) {
    return unexpected(spatial::kValidation);
  }
  return {};
}

spatial::SpatialResult<void> validate_migration_access(const store::MigrationAccessInput& access) {
  if (auto valid =
          validate_owner_run_inventory(access.owner_id, access.run_id, access.inventory_checksum);
      !valid)
    return valid;
  if (!is_safe_text(access.owner_id) || !is_identifier(access.project_id))
    return unexpected(spatial::kValidation);
  return {};
}

// Reads texts only; validate_migration_access must still judge them.
Expected<store::MigrationAccessInput, std::string> deserialize_migration_access_input(
    const json::Value& value) {
  return framework::read_record(value, kAccessSpec);
}

}  // namespace vk::migration
