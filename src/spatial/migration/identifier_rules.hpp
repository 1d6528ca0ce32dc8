#pragma once
// The form checks of the values that address a migration run, and the access
// argument of the migration's revision and artifact imports.
#include <string>
#include <string_view>
#include <utility>

#include "common/expected.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// Succeeds when `owner_id` and `run_id` are safe texts (1 to 128 bytes, no
// white space at either end, no control character) and `inventory_checksum`
// is 64 lower-case hex digits, tested in that order. Any failure is the one
// VALIDATION error, which does not say which value failed. Pure; any thread.
[[nodiscard]] spatial::SpatialResult<void> validate_owner_run_inventory(
    std::string_view owner_id, std::string_view run_id, std::string_view inventory_checksum);

// Succeeds when the access's owner, run and inventory checksum pass
// validate_owner_run_inventory, its owner is a safe text and its project id
// an identifier; otherwise VALIDATION. Pure; any thread.
[[nodiscard]] spatial::SpatialResult<void> validate_migration_access(
    const store::MigrationAccessInput& access);

// Reads a MigrationAccessInput from an object of exactly the keys "ownerId",
// "runId", "inventoryChecksum", "projectId", or from an array of the four
// values in that order; every value must be a string. Fails with the value
// reader's text (unknown field, missing field, invalid type or length); the
// values themselves are not checked here.
[[nodiscard]] Expected<store::MigrationAccessInput, std::string> deserialize_migration_access_input(
    const json::Value& value);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<store::MigrationAccessInput> {
  static Expected<store::MigrationAccessInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    if (auto refused = refuse_repeated_keys(value, repeats); !refused)
      return unexpected(std::move(refused.error()));
    return migration::deserialize_migration_access_input(value);
  }
};

}  // namespace vk::framework
