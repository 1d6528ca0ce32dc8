/*
 * Rebuilds an append input from stored rows and decides whether a migration revision and its
 * report are exactly what the run's backup calls for. revision_input_from_rows parses the stored
 * texts and fails with kIntegrity; the checks then compare the parsed input with the binding, the
 * project row and the backup, and answer kValidation on a mismatch. check_migration_revision
 * chains them and returns the first failure. For the report, the expected disposition and warnings
 * of each source are derived afresh from the backup and compared with what the report says.
 * Nothing is kept between calls.
 */
#include "spatial/migration/revision_contract.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/migration/conversion_checks.hpp"
#include "spatial/revision_validation.hpp"

namespace vk::migration {
namespace {

using spatial::kIntegrity;
using spatial::kValidation;
using spatial::SpatialResult;
using spatial::SpatialRevisionAppendInput;

// 24 characters of kMigrationIdempotencyPrefix plus 64 hex digits. It is not computed from the
// prefix, so a change to the prefix length must be made here too.
constexpr std::size_t kIdempotencyKeySize = 88;

// Gives null both for a missing key and for a value that is not an object, so callers can pass the
// result straight to text_is. A key holding JSON null gives a non-null pointer, which keeps null
// and absent apart. The pointer refers into `value` and must not outlive it.
const json::Value* member(const json::Value& value, std::string_view key) noexcept {
  if (!value.is_object()) return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

// A null pointer or a value that is not a string counts as a mismatch, so a missing member fails
// like a wrong one.
bool text_is(const json::Value* value, std::string_view expected) noexcept {
  return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

// The number's form matters as well as its value: 1.0 and the text "1" are both refused. The kind
// and form are tested before the value is read as unsigned.
bool is_unsigned_one(const json::Value* value) noexcept {
  return value && value->is_number_integer() &&
         json::number_form(*value) == json::NumberForm::Unsigned &&
         value->get<std::uint64_t>() == 1;
}

bool is_migration_idempotency_key(std::string_view key) noexcept {
  if (key.size() != kIdempotencyKeySize || !key.starts_with(kMigrationIdempotencyPrefix))
    return false;
  // all_of is true for an empty range, so it is the size test above that refuses a bare prefix.
  // After it, exactly 64 characters remain here, and upper-case hex digits fail.
  key.remove_prefix(kMigrationIdempotencyPrefix.size());
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Takes the first match, so a floor plan entry with another status is passed over. The pointer
// refers into the caller's span, and parsed_content may still be empty, which the caller has to
// test.
const LegacySourceResult* valid_floor_plan_result(
    std::span<const LegacySourceResult> sources) noexcept {
  for (const LegacySourceResult& result : sources) {
    if (result.source_key == kFloorPlanSourceKey &&
        result.parsed_status == LegacyParsedStatus::Valid)
      return &result;
  }
  return nullptr;
}

// What the report must say of one source. The disposition only ever views string literals, so it
// stays valid wherever the struct is moved.
struct Expectation {
  std::string_view disposition;
  std::vector<std::string> warnings;
};

// Starts from IMPORTED with the source's own warnings and then adjusts by kind. The floor plan
// test comes first, so the later branches apply to the other sources only. For example, a
// malformed source without warnings of its own ends as RECOVERY_ONLY with the single warning
// RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP.
SpatialResult<Expectation> expect_for(const LegacySourceResult& result,
                                      const std::optional<json::Value>& floor_plan) {
  Expectation expected{"IMPORTED", result.warnings};
  if (result.source_key == kFloorPlanSourceKey) {
    if (!floor_plan) return unexpected(kValidation);
    // The conversion warnings are collected again from the parsed floor plan and join those of the
    // source result; a failure to collect them is passed on with its own error.
    auto codes = collect_conversion_warnings(*floor_plan);
    if (!codes) return unexpected(codes.error());
    expected.warnings.insert(expected.warnings.end(), codes->begin(), codes->end());
  } else if (result.parsed_status == LegacyParsedStatus::Malformed) {
    expected.disposition = "RECOVERY_ONLY";
    expected.warnings.emplace_back("RAW_BYTES_RETAINED_IN_ENCRYPTED_BACKUP");
  } else if (auto warning = derive_attachment_warnings(result, floor_plan)) {
    // A warning from derive_attachment_warnings is what marks the source as skipped; without one
    // it stays IMPORTED.
    expected.disposition = "SKIPPED_AMBIGUOUS";
    expected.warnings.emplace_back(*warning);
  }
  // Puts both groups of warnings into one order and drops repeats, so a code present in both is
  // expected once in the report.
  expected.warnings = sort_unique_texts(std::move(expected.warnings));
  return expected;
}

// The destination of one entry; counts a revision id it names.
bool destination_holds(const json::Value* destination, std::string_view disposition,
                       bool is_floor_plan, std::string_view backup_id, std::string_view revision_id,
                       int& revision_ids) {
  if (!destination) return false;
  if (disposition == "IMPORTED") {
    // Exactly two members, one of them recoveryReference, leaves room for one more. The tests
    // below require that one to be revisionId or artifactId, so a destination can't name both.
    if (!destination->is_object() || destination->size() != 2 ||
        !destination->contains("recoveryReference"))
      return false;
    const json::Value* revision = member(*destination, "revisionId");
    const json::Value* artifact = member(*destination, "artifactId");
    if (!revision && !artifact) return false;
    if (revision && revision->is_string()) {
      const std::string& text = revision->get_ref<const std::string&>();
      // Only the floor plan may name a revision, and it must be the one being checked. A floor
      // plan entry that names an artifactId instead can pass here, but it leaves the count
      // untouched and the caller's final test refuses the report.
      if (!is_uuid_v7(text) || !is_floor_plan || text != revision_id) return false;
      ++revision_ids;
    }
    // An artifact id is held to the rules for request texts only; it is not compared with a stored
    // artifact here.
    if (artifact && artifact->is_string() &&
        !validate_request_text(artifact->get_ref<const std::string&>()))
      return false;
    // A destination whose second member is not text names nothing.
    if ((revision && !revision->is_string()) || (artifact && !artifact->is_string())) return false;
  } else if (!check_exact_object_keys(*destination, {"recoveryReference"})) {
    // RECOVERY_ONLY and SKIPPED_AMBIGUOUS entries created nothing, so they may point at the backup
    // and at nothing else.
    return false;
  }
  // Both shapes end here: whatever the disposition, the entry must refer to this backup.
  return text_is(member(*destination, "recoveryReference"), backup_id);
}

}  // namespace

SpatialResult<SpatialRevisionAppendInput> revision_input_from_rows(
    const store::StoredRevision& revision, std::span<const store::StoredCommand> commands) {
  SpatialRevisionAppendInput input;
  spatial::SpatialRevisionEnvelope& envelope = input.revision;
  auto snapshot = spatial::parse_stored_json(revision.normalized_snapshot_json);
  auto engine = spatial::parse_stored_json(revision.engine_provenance_json);
  auto author = spatial::deserialize_spatial_actor(revision.author_json);
  // These texts come from the store, so one that does not parse is an integrity error rather than
  // a fault in the request. The test must precede the moves out of the three results below.
  if (!snapshot || !engine || !author) return unexpected(kIntegrity);
  // A row without a report is accepted here and leaves migration_report empty;
  // check_migration_report is what refuses it.
  if (revision.migration_report_json) {
    auto report = spatial::parse_stored_json(*revision.migration_report_json);
    if (!report) return unexpected(kIntegrity);
    input.migration_report = std::move(*report);
  }
  envelope.revision_id = revision.id;
  envelope.project_id = revision.project_id;
  envelope.revision_number = revision.revision_number;
  envelope.parent_revision_id = revision.parent_revision_id;
  envelope.parent_content_hash = revision.parent_content_hash;
  envelope.schema_version = revision.schema_version;
  envelope.snapshot = std::move(*snapshot);
  envelope.verification_state = revision.verification_state;
  envelope.provenance_digest = revision.provenance_digest;
  envelope.content_hash = revision.content_hash;
  envelope.author = std::move(*author);
  envelope.reason = revision.reason;
  envelope.created_at = revision.created_at;
  input.engine_provenance = std::move(*engine);
  input.commands.reserve(commands.size());
  for (const store::StoredCommand& row : commands) {
    auto actor = spatial::deserialize_spatial_actor(row.actor_json);
    auto payload = spatial::parse_stored_json(row.normalized_payload_json);
    if (!actor || !payload) return unexpected(kIntegrity);
    spatial::SpatialCommand command;
    command.command_id = row.id;
    command.idempotency_key = row.idempotency_key;
    // The project id is taken from the revision row, so every rebuilt command belongs to the
    // revision's project.
    command.project_id = revision.project_id;
    command.device_id = row.device_id;
    command.base_revision_hash = row.base_revision_hash;
    command.actor = std::move(*actor);
    command.type = row.type;
    command.schema_version = row.schema_version;
    command.payload = std::move(*payload);
    command.payload_hash = row.payload_hash;
    // The ids follow the order of `commands`, so rows passed in another order would give a
    // different envelope.
    envelope.ordered_command_ids.push_back(row.id);
    input.commands.push_back(std::move(command));
  }
  return input;
}

SpatialResult<void> check_migration_metadata(const MigrationRunBinding& binding,
                                             const SpatialRevisionAppendInput& input,
                                             const store::SpatialProject& project) {
  const json::Value* metadata = member(input.revision.snapshot, "metadata");
  if (!metadata || !metadata->is_object()) return unexpected(kValidation);
  // An organization id of JSON null gives a non-null pointer, so it fails for a project without an
  // organization, just as a missing one fails for a project that has one.
  const json::Value* organization = member(*metadata, "organizationId");
  const bool organization_holds = project.organization_id
                                      ? text_is(organization, *project.organization_id)
                                      : organization == nullptr;
  // Ties the three arguments together first: the revision and the project row must both belong to
  // the binding's project, and the row to its owner.
  if (input.revision.project_id != binding.project_id || project.id != binding.project_id ||
      project.owner_id != binding.owner_id)
    return unexpected(kValidation);
  // Times are compared as text, so the same instant written in another form fails. createdAt
  // follows the project row, while updatedAt follows the revision.
  if (!text_is(member(*metadata, "projectId"), project.id) ||
      !text_is(member(*metadata, "ownerId"), project.owner_id) || !organization_holds ||
      !text_is(member(*metadata, "title"), project.title) ||
      !text_is(member(*metadata, "locale"), project.locale) ||
      !text_is(member(*metadata, "displayUnitPreference"), project.display_unit) ||
      !text_is(member(*metadata, "propertyProgram"), project.property_program) ||
      !text_is(member(*metadata, "createdAt"), project.created_at) ||
      !text_is(member(*metadata, "updatedAt"), input.revision.created_at))
    return unexpected(kValidation);
  return {};
}

SpatialResult<void> check_migration_revision_contract(const SpatialRevisionAppendInput& input,
                                                      std::string_view backup_id,
                                                      std::span<const LegacySourceResult> sources,
                                                      std::string_view inventory_checksum) {
  const LegacySourceResult* floor_plan = valid_floor_plan_result(sources);
  // The parsed content is dereferenced twice below, so a result marked Valid but without content
  // has to stop here.
  if (!floor_plan || !floor_plan->parsed_content) return unexpected(kValidation);
  const spatial::SpatialRevisionEnvelope& revision = input.revision;
  // A migration revision starts the project's history: number 1, with neither a parent id nor a
  // parent hash.
  if (revision.revision_number != 1 || revision.parent_revision_id ||
      revision.parent_content_hash || revision.verification_state != "DRAFT" ||
      revision.author.kind != spatial::kMigrationActorKind ||
      revision.author.id != spatial::kMigrationActorId ||
      revision.reason != kMigrationRevisionReason)
    return unexpected(kValidation);
  // The revision carries the floor plan's capture time, not the time of the import.
  if (!text_is(member(*floor_plan->parsed_content, "capturedAt"), revision.created_at))
    return unexpected(kValidation);
  // Must come before front() is called below, which is undefined on an empty vector.
  if (input.commands.size() != 1) return unexpected(kValidation);
  const json::Value& engine = input.engine_provenance;
  if (!check_exact_object_keys(engine, {"migrationVersion", "adapter", "inventoryChecksum"}) ||
      !is_unsigned_one(member(engine, "migrationVersion")) ||
      !text_is(member(engine, "adapter"), kMigrationAdapter) ||
      !text_is(member(engine, "inventoryChecksum"), inventory_checksum))
    return unexpected(kValidation);
  const spatial::SpatialCommand& command = input.commands.front();
  // The exact-key test runs first because at("snapshot") throws when the key is missing. The
  // command must also have the revision's author as its actor and a payload snapshot equal to the
  // revision's own.
  if (!check_exact_object_keys(command.payload, {"snapshot"}) ||
      command.type != kMigrationCommandType || command.device_id != spatial::kMigrationActorId ||
      !is_migration_idempotency_key(command.idempotency_key) || command.base_revision_hash ||
      spatial::actors_differ(command.actor, revision.author) ||
      !json::json_values_equal(command.payload.at("snapshot"), revision.snapshot))
    return unexpected(kValidation);
  return check_converted_snapshot(revision.snapshot, *floor_plan->parsed_content, backup_id,
                                  floor_plan->source_checksum);
}

SpatialResult<void> check_migration_report(const json::Value* report,
                                           const MigrationRunBinding& binding,
                                           std::string_view backup_id, std::string_view revision_id,
                                           std::span<const LegacySourceResult> sources,
                                           const std::optional<json::Value>& floor_plan) {
  if (!report) return unexpected(kValidation);
  // Refuses missing and additional keys alike, and so guards the at("sources") that follows.
  if (!check_exact_object_keys(
          *report, {"migrationVersion", "inventoryChecksum", "backupId", "projectId", "sources"}))
    return unexpected(kValidation);
  const json::Value& entries = report->at("sources");
  // Equal sizes let the loop index both lists with one counter. An empty report for an empty
  // source list would match in size, so emptiness is refused separately.
  if (!entries.is_array() || entries.size() != sources.size() ||
      !is_unsigned_one(member(*report, "migrationVersion")) ||
      !text_is(member(*report, "inventoryChecksum"), binding.inventory_checksum) ||
      !text_is(member(*report, "backupId"), backup_id) ||
      !text_is(member(*report, "projectId"), binding.project_id) || !floor_plan || entries.empty())
    return unexpected(kValidation);
  int revision_ids = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const json::Value& entry = entries[i];
    const LegacySourceResult& result = sources[i];
    // The key test again comes first, since at() is used on the entry afterwards. Entries are
    // matched by position, so the right entries in another order fail.
    if (!check_exact_object_keys(entry, {"sourceKey", "sourceChecksum", "parsedStatus", "role",
                                         "disposition", "destination", "warnings"}) ||
        !text_is(member(entry, "sourceKey"), result.source_key) ||
        !text_is(member(entry, "sourceChecksum"), result.source_checksum) ||
        !text_is(member(entry, "parsedStatus"), parsed_status_text(result.parsed_status)) ||
        !text_is(member(entry, "role"), result.role) || !entry.at("disposition").is_string())
      return unexpected(kValidation);
    auto expected = expect_for(result, floor_plan);
    if (!expected) return unexpected(expected.error());
    if (!text_is(member(entry, "disposition"), expected->disposition) ||
        !json_string_array_equals(entry.at("warnings"), expected->warnings))
      return unexpected(kValidation);
    if (!destination_holds(member(entry, "destination"), expected->disposition,
                           result.source_key == kFloorPlanSourceKey, backup_id, revision_id,
                           revision_ids))
      return unexpected(kValidation);
  }
  // Exactly one entry must name the revision. With three sources of which one is the floor plan,
  // the count goes from 0 to 1 at that entry and stays there; 0 means that no destination names
  // the revision.
  if (revision_ids != 1) return unexpected(kValidation);
  return {};
}

SpatialResult<void> check_migration_revision(const MigrationRunBinding& binding,
                                             const SpatialRevisionAppendInput& input,
                                             const store::SpatialProject& project,
                                             std::string_view backup_id,
                                             const ParsedPreMigrationSnapshot& backup) {
  if (auto checked = check_migration_metadata(binding, input, project); !checked) return checked;
  if (auto checked = check_migration_revision_contract(input, backup_id, backup.sources,
                                                       backup.inventory_checksum);
      !checked)
    return checked;
  // An absent report becomes a null pointer, which the check refuses. The floor plan comes from
  // backup.floor_plan here, whereas the contract check finds its own among backup.sources.
  return check_migration_report(input.migration_report ? &*input.migration_report : nullptr,
                                binding, backup_id, input.revision.revision_id, backup.sources,
                                backup.floor_plan);
}

}  // namespace vk::migration
