/*
 * Advances a migration run by one stage or rolls it back, and reads the inputs of both commands
 * from JSON. Each command hands run_input_command a validator that needs no stored data and an
 * action that works on the repository. An advance opens the run's backup, repeats the checks that
 * the target stage depends on, tests the step itself and only then asks the store to move the run.
 * A rollback leaves its decision to a single store call. Both answer with the serialized run.
 */
#include "spatial/migration/stage_commands.hpp"

#include <array>
#include <utility>
#include <vector>

#include "json/text_rules.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/import_verification.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/migration_records.hpp"
#include "spatial/migration/revision_contract.hpp"
#include "spatial/revision_validation.hpp"
#include "store/migration_guards.hpp"
#include "store/migration_project.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_stage.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::Presence;
using framework::read_optional_text_value;
using framework::read_text_value;
using spatial::kConflict;
using spatial::kIntegrity;
using spatial::kValidation;
using store::MigrationStage;

// Used for the error message only; the parsing is done by store::migration_stage_from_text. A new
// stage has to be added to both, or the message will list the wrong names.
constexpr std::array<std::string_view, 7> kStageTexts{
    "INVENTORIED",        "BACKUP_COMPLETE", "PROJECT_CREATED", "REVISIONS_IMPORTED",
    "ARTIFACTS_IMPORTED", "VERIFIED",        "LEGACY_HIDDEN",
};

framework::ReadResult<MigrationStage> stage_of_text(std::string_view text) {
  if (auto stage = store::migration_stage_from_text(text)) return *stage;
  return unexpected(framework::unknown_variant_message(text, kStageTexts));
}

// expected and next use the stage reader, which takes a text or a single-key map. projectId is the
// one field that may be left out.
constexpr auto kStageAdvanceSpec = framework::record_spec(
    "MigrationStageAdvanceInput",
    field<&MigrationStageAdvanceInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationStageAdvanceInput::run_id, read_text_value>("runId"),
    field<&MigrationStageAdvanceInput::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationStageAdvanceInput::expected, read_migration_stage_value>("expected"),
    field<&MigrationStageAdvanceInput::next, read_migration_stage_value>("next"),
    field<&MigrationStageAdvanceInput::project_id, read_optional_text_value>("projectId",
                                                                             Presence::Optional),
    field<&MigrationStageAdvanceInput::updated_at, read_text_value>("updatedAt"));

constexpr auto kRollbackSpec = framework::record_spec(
    "MigrationRollbackInput", field<&MigrationRollbackInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationRollbackInput::run_id, read_text_value>("runId"),
    field<&MigrationRollbackInput::recovery_reference, read_text_value>("recoveryReference"),
    field<&MigrationRollbackInput::restored_inventory_checksum, read_text_value>(
        "restoredInventoryChecksum"),
    field<&MigrationRollbackInput::updated_at, read_text_value>("updatedAt"));

// The advance's rules that need no stored data, in this order.
SpatialResult<void> validate_stage_advance(const MigrationStageAdvanceInput& input) {
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.inventory_checksum);
      !valid)
    return valid;
  if (!is_rfc3339_timestamp(input.updated_at)) return unexpected(kValidation);
  // The stricter rule for the owner's text applies only when a project id is given; without one,
  // validate_owner_run_inventory is the only test of the owner here.
  if (input.project_id && (!is_safe_text(input.owner_id) || !is_identifier(*input.project_id)))
    return unexpected(kValidation);
  return {};
}

// The rollback's rules that need no stored data, in this order.
SpatialResult<void> validate_rollback(const MigrationRollbackInput& input) {
  if (!validate_request_text(input.owner_id) || !validate_request_text(input.run_id) ||
      !validate_request_text(input.recovery_reference) || !is_rfc3339_timestamp(input.updated_at))
    return unexpected(kValidation);
  // The checksum of the restored inventory is held to the same rules as the run's inventory
  // checksum in an advance.
  return validate_owner_run_inventory(input.owner_id, input.run_id,
                                      input.restored_inventory_checksum);
}

// The run's stored migration revision, checked again as at its append.
SpatialResult<void> recheck_migration_revision(const SpatialRepository& repository,
                                               const MigrationStageAdvanceInput& input,
                                               const store::MigrationRun& run,
                                               const store::MigrationBackup& backup,
                                               const ParsedPreMigrationSnapshot& opened) {
  auto bundle = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_revision(connection, input.owner_id, input.run_id);
  });
  if (!bundle) return unexpected(bundle.error());
  // The run and its stored revision must name the same project; from here on everything is bound
  // to the project of the stored bundle.
  if (run.project_id != bundle->project_id) return unexpected(kConflict);
  const MigrationRunBinding binding{input.owner_id, input.run_id, input.inventory_checksum,
                                    bundle->project_id};
  auto project = load_bound_project(repository, binding);
  if (!project) return unexpected(project.error());
  // Turning the rows back into an append input lets the stored revision go through the same
  // validators as a new one.
  auto revision = revision_input_from_rows(bundle->revision, bundle->commands);
  if (!revision) return unexpected(revision.error());
  if (auto valid =
          spatial::validate_revision_append(binding.owner_id, binding.project_id, *revision);
      !valid)
    return valid;
  return check_migration_revision(binding, *revision, *project, backup.id, opened);
}

// The present sources as the stage prerequisites compare them.
std::vector<store::ExpectedSource> expected_sources(const ParsedPreMigrationSnapshot& opened) {
  std::vector<store::ExpectedSource> sources;
  sources.reserve(opened.sources.size());
  for (const LegacySourceResult& source : opened.sources) {
    sources.push_back({source.source_key, source.source_checksum,
                       std::string(parsed_status_text(source.parsed_status)),
                       std::string(source.role)});
  }
  return sources;
}

// The order of the steps decides which error a caller sees. For example, a request that skips a
// stage and whose stored revision also fails its recheck gets the recheck's error, because the
// step is tested later.
SpatialResult<std::string> advance_stage(const SpatialRepository& repository,
                                         const MigrationStageAdvanceInput& input) {
  auto read = read_active_run_and_backup(repository, input.owner_id, input.run_id,
                                         input.inventory_checksum);
  if (!read) return unexpected(read.error());
  const auto& [run, backup] = *read;
  auto opened = load_run_backup_snapshot(repository, input.owner_id, run, backup);
  // Whatever the reason the backup could not be opened, the caller gets kIntegrity; the original
  // error is dropped.
  if (!opened) return unexpected(kIntegrity);

  // Stages are compared by enumerator order, so checks add up as the run moves on. A step to
  // RevisionsImported repeats the revision check, a step to ArtifactsImported or beyond also
  // verifies the import, and a step to ProjectCreated would do neither before being refused below.
  if (input.next >= MigrationStage::RevisionsImported) {
    if (auto checked = recheck_migration_revision(repository, input, run, backup, *opened);
        !checked)
      return unexpected(checked.error());
  }
  if (input.next >= MigrationStage::ArtifactsImported) {
    if (auto verified = verify_migration_import(repository, input.owner_id,
                                                input.inventory_checksum, run, opened->sources);
        !verified)
      return unexpected(verified.error());
  }
  // A step that is out of order is a conflict, not a malformed request, since both stages were
  // read correctly.
  if (!is_stage_advance_step(input.expected, input.next)) return unexpected(kConflict);

  const std::vector<store::ExpectedSource> sources = expected_sources(*opened);
  store::MigrationStageStep step;
  step.owner_id = input.owner_id;
  step.run_id = input.run_id;
  step.inventory_checksum = input.inventory_checksum;
  // The store is told the stage the caller expects as well as the one it wants, not just the
  // target.
  step.expected = input.expected;
  step.next = input.next;
  step.project_id = input.project_id;
  step.updated_at = input.updated_at;
  step.sources = sources;
  // Has to stay after the checks above, as this is the call that asks the store to move the run.
  auto moved = from_store(store::advance_migration_stage(*repository.store, step));
  if (!moved) return unexpected(moved.error());
  return serialize_migration_run(*moved);
}

// Unlike an advance, this does not open the backup here; the recovery reference and the restored
// checksum are passed to the store as given.
SpatialResult<std::string> roll_back(const SpatialRepository& repository,
                                     const MigrationRollbackInput& input) {
  auto run = from_store(store::roll_back_migration_run(
      *repository.store, input.owner_id, input.run_id, input.recovery_reference,
      input.restored_inventory_checksum, input.updated_at));
  if (!run) return unexpected(run.error());
  return serialize_migration_run(*run);
}

}  // namespace

// Accepts a stage in two forms: the text "VERIFIED" or the map {"VERIFIED": null}.
framework::ReadResult<MigrationStage> read_migration_stage_value(const nlohmann::json& value) {
  if (value.is_string()) return stage_of_text(value.get_ref<const std::string&>());
  if (!value.is_object())
    return unexpected(framework::invalid_type_message(value, "string or map"));
  // Also refuses an empty map, for which begin() below would not point at a member.
  if (value.size() != 1)
    return unexpected(std::string("invalid value: map, expected map with a single key"));
  const auto member = value.begin();
  // The key is judged before the value, so {"OTHER": 5} is reported as an unknown stage and not as
  // a wrong type.
  auto stage = stage_of_text(member.key());
  if (!stage) return stage;
  if (!member->is_null()) return unexpected(framework::invalid_type_message(*member, "unit"));
  return stage;
}

Expected<MigrationStageAdvanceInput, std::string> read_migration_stage_advance_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  // Repeated keys are refused before any field is read, so an input with a key given twice is
  // never turned into a record.
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kStageAdvanceSpec);
}

Expected<MigrationRollbackInput, std::string> read_migration_rollback_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kRollbackSpec);
}

// True only for a move to the very next stage, starting at ProjectCreated or later. ProjectCreated
// to RevisionsImported passes; Inventoried to BackupComplete fails although adjacent, and nothing
// leads out of LegacyHidden. The sum relies on the enumerators having consecutive values in stage
// order.
bool is_stage_advance_step(MigrationStage expected, MigrationStage next) noexcept {
  return expected >= MigrationStage::ProjectCreated && expected < MigrationStage::LegacyHidden &&
         static_cast<int>(next) == static_cast<int>(expected) + 1;
}

void spatial_migration_stage_advance(framework::Invocation invocation) {
  run_input_command<MigrationStageAdvanceInput>(std::move(invocation), validate_stage_advance,
                                                advance_stage);
}

void spatial_migration_rollback(framework::Invocation invocation) {
  // validate_rollback is passed as the check on the input and roll_back as the work that produces
  // the answer.
  run_input_command<MigrationRollbackInput>(std::move(invocation), validate_rollback, roll_back);
}

}  // namespace vk::migration
