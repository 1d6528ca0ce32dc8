/*
 * Carries out two migration commands: creating the project that a run's backed-up floor plan calls
 * for, and appending a revision to that project. Both read the run and its backup, open the backup
 * snapshot and hold the caller's input against it before they call the store's create or append.
 * Input passes through reading, then validation that needs no repository, then the checks against
 * stored data. Creation also makes the project's wrapped key, so the project and its envelope
 * reach the store in one call. Results go back as JSON text, and failures as the error of the
 * first step that refused.
 */
#include "spatial/migration/project_commands.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "crypto/crypto.hpp"
#include "framework/value_reader.hpp"
#include "json/text_rules.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/conversion_checks.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/migration_records.hpp"
#include "spatial/migration/revision_contract.hpp"
#include "spatial/records.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/revisions.hpp"
#include "store/migration_project.hpp"
#include "store/migration_queries.hpp"
#include "store/revision_append.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::read_text_value;
using spatial::kConflict;
using spatial::kIntegrity;
using spatial::kValidation;
using store::MigrationAccessInput;

// The one display unit check_project_binding accepts; any other text in the input is VALIDATION.
constexpr std::string_view kMigrationDisplayUnit = "metre";

// Gives the spatial reader the form a field of kProjectCreateSpec takes, so the rules for the
// nested project stay with the spatial code.
framework::ReadResult<spatial::SpatialProjectCreateInput> read_project(
    const nlohmann::json& value) {
  return spatial::visit_project_create_input(value);
}

constexpr auto kProjectCreateSpec = framework::record_spec(
    "MigrationProjectCreateInput",
    field<&MigrationProjectCreateInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationProjectCreateInput::run_id, read_text_value>("runId"),
    field<&MigrationProjectCreateInput::inventory_checksum, read_text_value>("inventoryChecksum"),
    field<&MigrationProjectCreateInput::project, read_project>("project"),
    field<&MigrationProjectCreateInput::updated_at, read_text_value>("updatedAt"));

// Checks what can be judged from the input alone. The owner appears twice, outside and inside the
// project, and the two must agree: the run is looked up by the outer one, while the store receives
// both.
SpatialResult<void> validate_project_create(const MigrationProjectCreateInput& input) {
  if (auto valid =
          validate_owner_run_inventory(input.owner_id, input.run_id, input.inventory_checksum);
      !valid)
    return valid;
  if (auto valid = spatial::validate_project_create_input(input.project); !valid) return valid;
  if (!is_rfc3339_timestamp(input.updated_at) || input.project.owner_id != input.owner_id)
    return unexpected(kValidation);
  return {};
}

// The project is the one the backed-up floor plan calls for.
SpatialResult<void> check_project_binding(const spatial::SpatialProjectCreateInput& project,
                                          const ParsedPreMigrationSnapshot& backup) {
  // The parse fills floor_plan only when row 0 is present and VALID, so a snapshot whose floor
  // plan is missing or malformed cannot yield a project.
  if (!backup.floor_plan) return unexpected(kValidation);
  auto program = map_property_program(*backup.floor_plan);
  if (!program || *program != project.property_program ||
      project.display_unit != kMigrationDisplayUnit)
    return unexpected(kValidation);
  // The times are compared as text, not as instants: "2024-01-01T00:00:00Z" and
  // "2024-01-01T00:00:00.000Z" name the same moment but do not match. The member's presence and
  // type are tested first, because get_ref needs a string.
  auto captured = backup.floor_plan->find("capturedAt");
  if (captured == backup.floor_plan->end() || !captured->is_string() ||
      captured->get_ref<const std::string&>() != project.created_at)
    return unexpected(kValidation);
  return {};
}

// A fresh project key, wrapped at once; the key is wiped when this returns.
SpatialResult<store::ProjectKeyEnvelope> make_first_envelope(
    const SpatialRepository& repository, const spatial::SpatialProjectCreateInput& project) {
  auto project_key = crypto::random_secret(spatial::kKeySize);
  if (!project_key || project_key->size() != spatial::kKeySize) return unexpected(kIntegrity);
  // create_project unwraps with the same root key and the id of the stored project, so the id
  // given here must be the one the project is stored under.
  auto wrapped = spatial::wrap_project_key(repository.root_key.span(), project.project_id,
                                           project_key->span());
  if (!wrapped) return unexpected(spatial::map_key_error(wrapped.error()));
  store::ProjectKeyEnvelope envelope;
  envelope.project_id = project.project_id;
  envelope.key_version = spatial::kWrittenKeyVersion;
  envelope.wrapping_algorithm = std::string(spatial::kWrappingAlgorithm);
  envelope.nonce.assign(wrapped->nonce.begin(), wrapped->nonce.end());
  envelope.ciphertext.assign(wrapped->ciphertext.begin(), wrapped->ciphertext.end());
  // Taken from the project, not from a clock; check_project_binding has already tied it to the
  // floor plan's "capturedAt".
  envelope.created_at = project.created_at;
  return envelope;
}

// The binding is checked before a key is made or the store's create is called, so a project that
// does not fit the backup leaves no project or envelope behind.
SpatialResult<std::string> create_project(const SpatialRepository& repository,
                                          const MigrationProjectCreateInput& input) {
  auto read = read_active_run_and_backup(repository, input.owner_id, input.run_id,
                                         input.inventory_checksum);
  if (!read) return unexpected(read.error());
  // These names refer into `read`, which must stay alive and unmoved while they are used.
  const auto& [run, backup] = *read;
  auto opened = load_run_backup_snapshot(repository, input.owner_id, run, backup);
  if (!opened) return unexpected(opened.error());
  if (auto bound = check_project_binding(input.project, *opened); !bound)
    return unexpected(bound.error());

  auto envelope = make_first_envelope(repository, input.project);
  if (!envelope) return unexpected(envelope.error());
  auto created = from_store(store::create_migration_project(
      *repository.store, input.owner_id, input.run_id, input.inventory_checksum, input.updated_at,
      input.project, *envelope));
  if (!created) return unexpected(created.error());
  // On a replay the store hands back the project from the first call. If this call asked for
  // something different, it gets CONFLICT instead of a success that describes another project.
  if (!spatial::project_matches_create_input(created->project, input.project))
    return unexpected(kConflict);
  // The stored envelope must open: on a replay it is the first call's, and
  // this call's fresh key is dropped unused. The opened key is wiped at once.
  const store::ProjectKeyEnvelope& stored = created->envelope;
  if (auto proof = spatial::unwrap_project_key(repository.root_key.span(), created->project.id,
                                               static_cast<std::uint64_t>(stored.key_version),
                                               stored.nonce, stored.ciphertext);
      !proof)
    return unexpected(spatial::map_key_error(proof.error()));

  // Both values are already JSON text, so they are joined as they are; quoting them again would
  // turn the objects into strings.
  std::string out = "{\"run\":";
  out += serialize_migration_run(created->run);
  out += ",\"project\":";
  spatial::write_project_json(out, created->project);
  out += '}';
  return out;
}

// Unlike create_project, this reads the run without passing the inventory checksum, so the
// checksum and the project are compared here, before the project is loaded or the snapshot opened.
SpatialResult<std::string> append_migration_revision(const SpatialRepository& repository,
                                                     const MigrationAccessInput& access,
                                                     spatial::SpatialRevisionAppendInput&& input) {
  auto read = read_run_and_backup(repository, access.owner_id, access.run_id);
  if (!read) return unexpected(read.error());
  const auto& [run, backup] = *read;
  if (run.inventory_checksum != access.inventory_checksum || run.project_id != access.project_id)
    return unexpected(kConflict);
  auto project = load_bound_project(repository, access);
  if (!project) return unexpected(project.error());
  auto opened = load_run_backup_snapshot(repository, access.owner_id, run, backup);
  if (!opened) return unexpected(opened.error());
  // Must come before prepare_revision_rows, which takes `input` by move; nothing may read `input`
  // after that.
  if (auto checked = check_migration_revision(access, input, *project, backup.id, *opened);
      !checked)
    return unexpected(checked.error());

  auto prepared = spatial::prepare_revision_rows(std::move(input));
  if (!prepared) return unexpected(prepared.error());
  auto outcome = from_store(store::append_revision(
      *repository.store, access.owner_id, access.project_id,
      store::MigrationRevisionAccess{access.run_id, access.inventory_checksum},
      std::move(*prepared)));
  if (!outcome) return unexpected(outcome.error());
  // Only the revision is moved out of `outcome`; its two flags are separate members and are still
  // read below.
  auto envelope = spatial::revision_envelope_from_row(std::move(outcome->revision));
  if (!envelope) return unexpected(envelope.error());
  return spatial::write_append_result_json(spatial::RevisionAppendResult{
      std::move(*envelope), outcome->replayed, outcome->active_revision_moved});
}

}  // namespace

// Repeated keys are refused at two levels, the outer object and "project", each with its own
// scope, before the record is read. A parsed object keeps one value per key, so a repeat could not
// be noticed from `value` alone. A value that is no object, or has no "project", goes on to
// read_record.
Expected<MigrationProjectCreateInput, std::string> read_migration_project_create_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  if (value.is_object()) {
    if (auto project = value.find("project"); project != value.end()) {
      if (auto refused = framework::refuse_repeated_keys(*project, repeats.member("project"));
          !refused)
        return unexpected(std::move(refused.error()));
    }
  }
  return framework::read_record(value, kProjectCreateSpec);
}

void spatial_migration_project_create(framework::Invocation invocation) {
  run_input_command<MigrationProjectCreateInput>(std::move(invocation), validate_project_create,
                                                 create_project);
}

// `access` and `input` are declared before the call is opened because the argument readers fill
// them in place.
void spatial_migration_revision_append(framework::Invocation invocation) {
  MigrationAccessInput access;
  spatial::SpatialRevisionAppendInput input;
  auto call = MigrationCall::open_with(invocation, arg("access", access), take_arg("input", input));
  if (!call) return;
  // `access` is validated first because its owner and project ids are then what the revision is
  // checked against.
  if (auto valid = validate_migration_access(access); !valid) return call->reject(valid.error());
  if (auto valid = spatial::validate_revision_append(access.owner_id, access.project_id, input);
      !valid)
    return call->reject(valid.error());
  // The callback borrows the locals and moves `input` away, so it can do its work only once and
  // must run before this function returns.
  call->answer(call->with_repository([&](const SpatialRepository& repository) {
    return append_migration_revision(repository, access, std::move(input));
  }));
}

}  // namespace vk::migration
