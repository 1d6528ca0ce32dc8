#pragma once
// A run's last steps: the four stage advances from PROJECT_CREATED to
// LEGACY_HIDDEN, each re-deriving from the stored data what its target stage
// stands for, and the rollback that ends a run for good once the interface
// has put the legacy data back. Both run in the migration command frame
// (command_frame.hpp) and answer the run's JSON (migration_records.hpp).
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "framework/value_reader.hpp"
#include "json/value.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// The `input` of a stage advance, as it arrived.
struct MigrationStageAdvanceInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  store::MigrationStage expected = store::MigrationStage::Inventoried;
  store::MigrationStage next = store::MigrationStage::Inventoried;
  std::optional<std::string> project_id;  // absent and null alike
  std::string updated_at;
};

// The `input` of a rollback, as it arrived.
struct MigrationRollbackInput {
  std::string owner_id;
  std::string run_id;
  std::string recovery_reference;
  std::string restored_inventory_checksum;
  std::string updated_at;
};

// A stage from its text ("VERIFIED") or from an object of exactly that one
// key with the value null ({"VERIFIED": null}). Failures: another type
// ("invalid type: ..., expected string or map"), an object of another size
// ("invalid value: map, expected map with a single key"), an unknown text
// ("unknown variant `x`, expected one of `INVENTORIED`, ..."), a member value
// other than null ("invalid type: ..., expected unit"). Pure.
[[nodiscard]] framework::ReadResult<store::MigrationStage> read_migration_stage_value(
    const nlohmann::json& value);

// Reads "ownerId", "runId", "inventoryChecksum", "expected", "next",
// "projectId" (may be left out; null is none), "updatedAt"; strict like every
// migration input (migration_records.hpp); the array form holds exactly seven
// values. Texts name the type "struct MigrationStageAdvanceInput".
[[nodiscard]] Expected<MigrationStageAdvanceInput, std::string> read_migration_stage_advance_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// Reads "ownerId", "runId", "recoveryReference", "restoredInventoryChecksum",
// "updatedAt", all texts; strict; the array form holds exactly five values.
[[nodiscard]] Expected<MigrationRollbackInput, std::string> read_migration_rollback_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats = {});

// True for the four steps a stage advance makes: PROJECT_CREATED to
// REVISIONS_IMPORTED, to ARTIFACTS_IMPORTED, to VERIFIED, to LEGACY_HIDDEN,
// each from the stage before it.
[[nodiscard]] bool is_stage_advance_step(store::MigrationStage expected,
                                         store::MigrationStage next) noexcept;

// Command `spatial_migration_stage_advance`, argument `input`
// (MigrationStageAdvanceInput). Before the deciding transaction, each read
// under its own hold of the store lock: the run and its backup (none:
// VALIDATION), the run's inventory and resolution (CONFLICT), the opened
// backup (INTEGRITY); from REVISIONS_IMPORTED on the stored migration
// revision re-checked as at its append; from ARTIFACTS_IMPORTED on the import
// verification (import_verification.hpp); then the step itself (CONFLICT).
// The transaction then decides alone (store/migration_stage.hpp). Answers the
// run; a repeat of an advance already made answers the run unchanged.
void spatial_migration_stage_advance(framework::Invocation invocation);

// Command `spatial_migration_rollback`, argument `input`
// (MigrationRollbackInput): the texts' form (VALIDATION), then everything in
// one transaction (store/migration_stage.hpp). Answers the rolled-back run;
// an identical repeat answers it unchanged.
void spatial_migration_rollback(framework::Invocation invocation);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationStageAdvanceInput> {
  static Expected<migration::MigrationStageAdvanceInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_stage_advance_input(value, repeats);
  }
};

template <>
struct ArgReader<migration::MigrationRollbackInput> {
  static Expected<migration::MigrationRollbackInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_rollback_input(value, repeats);
  }
};

}  // namespace vk::framework
