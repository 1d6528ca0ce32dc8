/*
 * Stores one legacy source of a migration run as an encrypted artifact of the run's project.
 * Checks that need no stored data come first; then the payload is matched against the run's opened
 * backup, an artifact already stored under the id is looked for, and a new row is sealed and
 * inserted when there is none to replay. The replay step runs a second time after an insert
 * conflict, so that two equal puts can both succeed. The stage and key lookups each take their own
 * hold of the store lock, so a result can be outdated by the next step.
 */
#include "spatial/migration/artifact_commands.hpp"

#include <cstdint>
#include <string>
#include <utility>

#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/artifact_insert.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/conversion_checks.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "store/local_store.hpp"
#include "store/migration_queries.hpp"
#include "store/project_queries.hpp"

namespace vk::migration {
namespace {

using spatial::ArtifactPutInput;
using spatial::kConflict;
using spatial::kIntegrity;
using spatial::kValidation;
using spatial::SpatialArtifact;
using store::MigrationAccessInput;
using store::StoredArtifact;

constexpr std::string_view kFloorPlanKey = "vk-vastu-floorplan";
constexpr std::string_view kAttachment = "ATTACHMENT";

// The result points into `object`, so it must not be used after `object` is changed or destroyed.
const json::Value* member(const json::Value& object, std::string_view key) noexcept {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing member and one that is not a string both give null, so callers refuse the two with a
// single test. The string is borrowed from `object`, not copied.
const std::string* text_member(const json::Value& object, std::string_view key) noexcept {
  const json::Value* value = member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The number form is tested before the value is read, so a number held in another form is refused
// rather than converted to 1.
bool is_unsigned_one(const json::Value* value) noexcept {
  return value && value->is_number() && json::number_form(*value) == json::NumberForm::Unsigned &&
         value->get<std::uint64_t>() == 1;
}

// A role outside these three gives none, which makes metadata_binds refuse the artifact. Roles and
// kinds are separate vocabularies: "RECOVERY" is a kind, so passing it here as a role gives none.
std::optional<std::string_view> kind_of_role(std::string_view role) noexcept {
  if (role == "ATTACHMENT") return "LEGACY_ATTACHMENT";
  if (role == "REFERENCED_ARTIFACT") return "LEGACY_REFERENCE";
  if (role == "ALTERNATE_GEOMETRY") return "RECOVERY";
  return std::nullopt;
}

bool metadata_binds(std::string_view inventory_checksum, const MigrationArtifactFields& input) {
  const json::Value& payload = input.payload;
  const json::Value& provenance = input.engine_provenance;
  // The key sets must be exact, so an extra member is refused instead of being stored unchecked
  // beside the bound ones. "value" only has to be present at this point; its content is compared
  // later with the source's parsed content.
  if (!check_exact_object_keys(payload, {"migrationVersion", "inventoryChecksum", "sourceKey",
                                         "sourceChecksum", "parsedStatus", "role", "value"}) ||
      !check_exact_object_keys(
          provenance, {"migrationVersion", "inventoryChecksum", "sourceKey", "sourceChecksum"}))
    return false;
  // The source key selects the registry row that the label and the role are held against, so a key
  // outside the registry ends the check here.
  const std::string* source_key = text_member(payload, "sourceKey");
  const auto index = source_key ? legacy_source_index(*source_key) : std::nullopt;
  if (!index) return false;
  const LegacySourceRow& entry = kLegacySourceRegistry[*index];
  // The kind follows from the payload's role, and that role must also be the registry's for the
  // key. Role "ATTACHMENT" with kind "LEGACY_ATTACHMENT" agree with each other, yet are refused
  // when the key's row says "ALTERNATE_GEOMETRY". Reading `*role` in the last test needs no null
  // check of its own, because a kind exists only when the role was found.
  const std::string* role = text_member(payload, "role");
  const auto kind = role ? kind_of_role(*role) : std::nullopt;
  if (!kind || input.engine_version != spatial::kMigrationEngineVersion || input.kind != *kind ||
      input.label != entry.description || *role != entry.role)
    return false;
  const std::string* inventory = text_member(payload, "inventoryChecksum");
  const std::string* source_checksum = text_member(payload, "sourceChecksum");
  if (!is_unsigned_one(member(payload, "migrationVersion")) || !inventory ||
      *inventory != inventory_checksum || !source_checksum)
    return false;
  // The provenance repeats the payload's key and checksum and must agree with them. `source_key`
  // and `source_checksum` were both proved present above, so they can be dereferenced here.
  const std::string* meta_inventory = text_member(provenance, "inventoryChecksum");
  const std::string* meta_key = text_member(provenance, "sourceKey");
  const std::string* meta_checksum = text_member(provenance, "sourceChecksum");
  if (!is_unsigned_one(member(provenance, "migrationVersion")) || !meta_inventory ||
      *meta_inventory != inventory_checksum || !meta_key || *meta_key != *source_key ||
      !meta_checksum || *meta_checksum != *source_checksum)
    return false;
  const std::string* status = text_member(payload, "parsedStatus");
  if (!status || (*status != "CONFLICTING" && *status != "MALFORMED" && *status != "VALID"))
    return false;
  // The text and digest rules run on the payload's copies alone; the provenance's copies were just
  // found equal, so they meet the same rules.
  return validate_request_text(*source_key).has_value() && is_lower_hex_digest(*source_checksum);
}

// The source the payload names, bound to the run's backup: present there
// with the payload's checksum, status and role, never the floor plan, its
// backed-up value equal to the payload's, and an attachment only when the
// floor plan is there and raises no warning against it.
SpatialResult<void> check_source_binding(const ParsedPreMigrationSnapshot& backup,
                                         const json::Value& payload) {
  // The lookup needs key, checksum, status and role to match together, so a payload with the right
  // key but a checksum of other content finds nothing. A source without parsed content is refused
  // too, as there would be nothing to compare the value with.
  const LegacySourceResult* result = find_migration_source_result(backup.sources, payload);
  if (!result || result->source_key == kFloorPlanKey || !result->parsed_content)
    return unexpected(kValidation);
  const json::Value* value = member(payload, "value");
  if (!value || !json::json_values_equal(*result->parsed_content, *value))
    return unexpected(kValidation);
  // The missing floor plan is tested first, so warnings are derived only when there is a plan to
  // derive them from. Sources of other roles skip this rule.
  if (result->role == kAttachment &&
      (!backup.floor_plan || derive_attachment_warnings(*result, backup.floor_plan)))
    return unexpected(kValidation);
  return {};
}

// The put after the rules that need no stored data: the answer's JSON text.
SpatialResult<std::string> put_artifact(const SpatialRepository& repository,
                                        const MigrationAccessInput& access,
                                        ArtifactPutInput&& input) {
  auto read = read_run_and_backup(repository, access.owner_id, access.run_id);
  if (!read) return unexpected(read.error());
  {
    // The block limits the life of the opened snapshot: the plaintext of the whole backup is
    // dropped before the artifact is looked up, sealed and inserted.
    auto opened = load_run_backup_snapshot(repository, access.owner_id, read->first, read->second);
    if (!opened) return unexpected(opened.error());
    if (auto bound = check_source_binding(*opened, *input.payload); !bound)
      return unexpected(bound.error());
  }

  // There are three outcomes: an error ends the put, a stored artifact is the answer of a repeated
  // put, and none lets the put go on to the insert. Looking first means that a repeat writes
  // nothing.
  auto replayed = migration_artifact_put_core(repository, access, input);
  if (!replayed) return unexpected(replayed.error());
  if (*replayed) return spatial::artifact_record_to_json(std::move(**replayed));

  auto envelope = from_store(load_migration_project_key(
      repository, access.owner_id, access.run_id, access.inventory_checksum, access.project_id));
  if (!envelope) return unexpected(envelope.error());
  // None means that the active run does not name the project at a fitting stage, or that the
  // project has no envelope. This is VALIDATION, while the replay calls the same result INTEGRITY
  // because there an artifact has already been found.
  if (!*envelope) return unexpected(kValidation);
  auto row = spatial::seal_artifact_row(repository, input, **envelope);
  if (!row) return unexpected(row.error());
  // The insert receives the run's identity by pointer, so this object has to live until the call
  // returns.
  const spatial::ArtifactMigrationContext context{access.owner_id, access.run_id,
                                                  access.inventory_checksum};
  // The row is given up here, but `input` stays whole, since the conflict path below still
  // compares it with the stored artifact.
  auto inserted = spatial::insert_spatial_artifact(repository, std::move(*row), &context);
  if (inserted) {
    // The answer takes over the request's payload instead of decrypting the new row. Moving it out
    // is possible because this branch returns and does not reach the second replay.
    auto record = spatial::artifact_record_from_row(std::move(*inserted), std::move(input.payload));
    if (!record) return unexpected(record.error());
    return spatial::artifact_record_to_json(std::move(*record));
  }
  if (inserted.error().kind() != store::StoreErrorKind::Conflict)
    return unexpected(spatial::spatial_error_from_store(inserted.error()));
  // Stored meanwhile by another put: identical content is this put's result.
  auto settled = migration_artifact_put_core(repository, access, input);
  if (!settled) return unexpected(settled.error());
  // A conflict without an artifact to replay cannot be settled as a repeat, for example when the
  // run no longer names the artifact's project at the needed stage.
  if (!*settled) return unexpected(kConflict);
  return spatial::artifact_record_to_json(std::move(**settled));
}

}  // namespace

// `input.payload` must be set, as it is dereferenced here. The field struct borrows from `input`
// and lives only for this call.
SpatialResult<void> check_migration_artifact_metadata(std::string_view inventory_checksum,
                                                      const ArtifactPutInput& input) {
  return check_migration_artifact_metadata(
      inventory_checksum, MigrationArtifactFields{input.kind, input.label, input.engine_version,
                                                  *input.payload, input.engine_provenance});
}

SpatialResult<void> check_migration_artifact_metadata(std::string_view inventory_checksum,
                                                      const MigrationArtifactFields& artifact) {
  // The caller learns that the binding failed, not which of its rules did.
  if (!metadata_binds(inventory_checksum, artifact)) return unexpected(kValidation);
  return {};
}

const LegacySourceResult* find_migration_source_result(
    const std::vector<LegacySourceResult>& sources, const json::Value& payload) noexcept {
  // Tested before the members are looked up, so any payload that is not an object simply finds no
  // source.
  if (!payload.is_object()) return nullptr;
  const std::string* key = text_member(payload, "sourceKey");
  const std::string* checksum = text_member(payload, "sourceChecksum");
  const std::string* status = text_member(payload, "parsedStatus");
  const std::string* role = text_member(payload, "role");
  if (!key || !checksum || !status || !role) return nullptr;
  // The result points into `sources`, so the caller must keep that vector alive and unchanged
  // while using it.
  for (const LegacySourceResult& result : sources) {
    if (result.source_key == *key && result.source_checksum == *checksum &&
        parsed_status_text(result.parsed_status) == *status && result.role == *role)
      return &result;
  }
  return nullptr;
}

store::StoreResult<std::optional<StoredArtifact>> check_migration_artifact_stage(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view artifact_id) {
  // The hold covers both reads, so the artifact and the run's progress are seen in the same state
  // of the store.
  auto hold = store::lock_repository_store(*repository.store);
  auto stored = store::load_artifact(*hold, owner_id, artifact_id);
  // An error and a missing artifact are both passed on as they are; past this line there is an
  // artifact whose project can be read.
  if (!stored || !*stored) return stored;
  // The run is asked about the stored artifact's own project, not one supplied by the caller.
  // Progress has to have reached REVISIONS_IMPORTED, a later start than load_migration_project_key
  // requires.
  auto named = store::active_run_names_project(
      *hold, {owner_id, run_id, inventory_checksum, (*stored)->project_id},
      store::ActiveRunProgress::FromRevisionsImported);
  if (!named) return unexpected(std::move(named.error()));
  // An artifact that exists but does not fit the run is reported just like a missing one, so
  // callers cannot tell the two apart.
  if (!*named) return std::optional<StoredArtifact>();
  return stored;
}

store::StoreResult<std::optional<store::ProjectKeyEnvelope>> load_migration_project_key(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view project_id) {
  // The run check and the envelope read share one hold, so the run cannot change between the
  // permission to use the key and the reading of it.
  auto hold = store::lock_repository_store(*repository.store);
  auto named =
      store::active_run_names_project(*hold, {owner_id, run_id, inventory_checksum, project_id},
                                      store::ActiveRunProgress::FromProjectCreated);
  if (!named) return unexpected(std::move(named.error()));
  if (!*named) return std::optional<store::ProjectKeyEnvelope>();
  // This can also be none, when the project has no current envelope, so callers must test the
  // optional even for a fitting run.
  return store::load_current_envelope(*hold, owner_id, project_id);
}

SpatialResult<std::optional<SpatialArtifact>> migration_artifact_put_core(
    const SpatialRepository& repository, const MigrationAccessInput& access,
    const ArtifactPutInput& input) {
  auto stored = from_store(check_migration_artifact_stage(
      repository, access.owner_id, access.run_id, access.inventory_checksum, input.artifact_id));
  if (!stored) return unexpected(stored.error());
  if (!*stored) return std::optional<SpatialArtifact>();
  // The key is looked up by the project of `access`, whereas the stage check went by the
  // artifact's own project. The envelope check during decryption is what brings the two together.
  auto envelope = from_store(load_migration_project_key(
      repository, access.owner_id, access.run_id, access.inventory_checksum, access.project_id));
  if (!envelope) return unexpected(envelope.error());
  // The versions must be equal before anything is decrypted: an artifact sealed under key version
  // 1 while the current envelope has version 2 gives INTEGRITY.
  if (!*envelope || (*stored)->key_version != (*envelope)->key_version)
    return unexpected(kIntegrity);
  // Checks the envelope is the stored artifact's project's, then the
  // checksum, the chunk and the JSON of the plaintext; each failure INTEGRITY.
  auto payload =
      spatial::decrypt_artifact_payload(repository.root_key.span(), **stored, **envelope);
  if (!payload) return unexpected(payload.error());
  // The comparison with `input` happens here, after decryption, because the payload is part of
  // what has to be identical.
  auto record = spatial::replay_stored_artifact(std::move(**stored), std::move(*payload), input);
  if (!record) return unexpected(record.error());
  return std::optional<SpatialArtifact>(std::move(*record));
}

void spatial_migration_artifact_put(framework::Invocation invocation) {
  MigrationAccessInput access;
  ArtifactPutInput input;
  // The input is taken over, so that the arguments keep no copy of the payload.
  auto call = MigrationCall::open_with(invocation, arg("access", access), take_arg("input", input));
  if (!call) return;
  if (auto valid = validate_migration_access(access); !valid) return call->reject(valid.error());
  // Owner and project arrive twice. Later steps read the run through `access` but seal the row
  // from `input`, so a difference would mix two projects in one put.
  if (input.owner_id != access.owner_id || input.project_id != access.project_id)
    return call->reject(kValidation);
  if (auto valid = spatial::check_artifact_put_input(input); !valid)
    return call->reject(valid.error());
  // This and the checks above need no repository, so a malformed request is refused before any
  // stored data is read. The put's field rules run before the binding, which dereferences the
  // payload.
  if (auto bound = check_migration_artifact_metadata(access.inventory_checksum, input); !bound)
    return call->reject(bound.error());
  // `input` is moved into put_artifact, so nothing after this call may read it.
  call->answer(call->with_repository([&](const SpatialRepository& repository) {
    return put_artifact(repository, access, std::move(input));
  }));
}

}  // namespace vk::migration
