#include "spatial/migration/identifier_rules.hpp"

#include <array>
#include <utility>

#include "framework/value_reader.hpp"
#include "json/text_rules.hpp"

namespace vk::migration {
namespace {

using framework::assign;
using framework::ReadResult;
using framework::RecordField;
using framework::RecordForm;

constexpr std::array<RecordField, 4> kAccessFields{{
    {"ownerId"},
    {"runId"},
    {"inventoryChecksum"},
    {"projectId"},
}};
constexpr RecordForm kAccessForm{"MigrationAccessInput", kAccessFields};

}  // namespace

spatial::SpatialResult<void> validate_owner_run_inventory(std::string_view owner_id,
                                                          std::string_view run_id,
                                                          std::string_view inventory_checksum) {
  if (!is_safe_text(owner_id) || !is_safe_text(run_id) ||
      !is_lower_hex_digest(inventory_checksum)) {
    return unexpected(spatial::kValidation);
  }
  return {};
}

Expected<store::MigrationAccessInput, std::string> deserialize_migration_access_input(
    const json::Value& value) {
  store::MigrationAccessInput input;
  std::array<std::string*, 4> targets{&input.owner_id, &input.run_id, &input.inventory_checksum,
                                      &input.project_id};
  auto read = framework::read_record(
      value, kAccessForm, [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        return assign(framework::read_text_value(field), *targets[index]);
      });
  if (!read) return unexpected(std::move(read.error()));
  return input;
}

}  // namespace vk::migration
