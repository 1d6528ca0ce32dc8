/*
 * Moves one pending migration item to its outcome, once that outcome is shown to agree with the
 * run's backup and, where the backup has a valid floor plan, with the run's stored migration
 * revision. The input is first checked alone and its two JSON values are turned into texts.
 * transition_item then loads the item, run and backup together, and check_disposition_evidence
 * picks one of two rules by whether the opened snapshot has a floor plan. The store writes only
 * after that rule holds. The evidence is gathered in separate reads before the write, so the
 * expected status travels with the write to be compared again there.
 */
#include "spatial/migration/item_transition.hpp"

#include <utility>
#include <vector>

#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/text_rules.hpp"
#include "spatial/artifacts.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/artifact_evidence.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/migration/conversion_checks.hpp"
#include "spatial/migration/item_commands.hpp"
#include "spatial/migration/migration_backup.hpp"
#include "spatial/migration/revision_contract.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/revisions.hpp"
#include "store/migration_items.hpp"
#include "store/migration_project.hpp"
#include "store/migration_queries.hpp"

namespace vk::migration {
namespace {

using framework::field;
using framework::Presence;
using framework::read_optional_any_value;
using framework::read_text_value;
using spatial::kConflict;
using spatial::kIntegrity;
using spatial::kValidation;

// The one status an item may leave through this command; the next three are those it may reach.
// Since none of the three is accepted as the expected status, an item that has moved cannot be
// moved again here.
constexpr std::string_view kPending = "PENDING";
constexpr std::string_view kImported = "IMPORTED";
constexpr std::string_view kRecoveryOnly = "RECOVERY_ONLY";
constexpr std::string_view kSkippedAmbiguous = "SKIPPED_AMBIGUOUS";
// A source's role, not an item status: without a valid floor plan it decides between the last two
// statuses above.
constexpr std::string_view kAttachment = "ATTACHMENT";
constexpr std::string_view kNoValidFloorPlan = "NO_VALID_FLOORPLAN";

// Both JSON values may be missing as far as the reader is concerned. check_item_transition_input
// then demands a destination for each status, and warnings for the two that are not IMPORTED.
constexpr auto kTransitionInputSpec = framework::record_spec(
    "MigrationItemTransitionInput",
    field<&MigrationItemTransitionInput::owner_id, read_text_value>("ownerId"),
    field<&MigrationItemTransitionInput::item_id, read_text_value>("itemId"),
    field<&MigrationItemTransitionInput::expected_status, read_text_value>("expectedStatus"),
    field<&MigrationItemTransitionInput::next_status, read_text_value>("nextStatus"),
    field<&MigrationItemTransitionInput::destination, read_optional_any_value>("destination",
                                                                               Presence::Optional),
    field<&MigrationItemTransitionInput::warnings, read_optional_any_value>("warnings",
                                                                            Presence::Optional),
    field<&MigrationItemTransitionInput::updated_at, read_text_value>("updatedAt"));

// A value that is not an object gives null just as a missing key does, so lookups can be chained
// without type tests. A member holding JSON null is found and gives a pointer to that null. The
// pointer leads into the object and lasts no longer than it does.
const json::Value* member(const json::Value& object, std::string_view key) noexcept {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A string member that is not blank once trimmed of Unicode white space.
const std::string* filled_text(const json::Value& object, std::string_view key) noexcept {
  const json::Value* value = member(object, key);
  if (!value || !value->is_string()) return nullptr;
  const std::string& text = value->get_ref<const std::string&>();
  return is_blank(text) ? nullptr : &text;
}

// Checks the destination's shape only; whether its ids are the right ones is for the evidence
// checks. The caller must have made sure that a destination is present, since it is dereferenced
// at once.
bool destination_holds(const MigrationItemTransitionInput& input) {
  const json::Value& destination = *input.destination;
  // The size limit comes before any look inside. Past this test the destination is known to be an
  // object, because filled_text finds nothing in other values.
  if (!json::check_json_size(destination, kMaxItemEvidenceJsonBytes) ||
      !filled_text(destination, "recoveryReference"))
    return false;
  const std::string* revision_id = filled_text(destination, "revisionId");
  const std::string* artifact_id = filled_text(destination, "artifactId");
  // recoveryReference was found above, so a size of one means that it is the only member.
  if (input.next_status != kImported) return destination.size() == 1;
  // Two members with exactly one usable id leave no room for an unknown key. With
  // recoveryReference and a blank revisionId both pointers are null, so the comparison is equal
  // and the destination is refused.
  if (destination.size() != 2 || (revision_id != nullptr) == (artifact_id != nullptr)) return false;
  return revision_id ? is_uuid_v7(*revision_id) : validate_request_text(*artifact_id).has_value();
}

// Only the form is tested: an empty array, blank texts and repeats all pass here, and the content
// is compared later with the source's warnings or the report entry.
bool warnings_hold(const json::Value& warnings) {
  // The array test is needed besides the loop, since looping over an object visits its member
  // values, and {"a":"x"} would otherwise pass as a list of texts.
  if (!json::check_json_size(warnings, kMaxItemEvidenceJsonBytes) || !warnings.is_array())
    return false;
  for (const json::Value& warning : warnings) {
    if (!warning.is_string()) return false;
  }
  return true;
}

// The rule without a valid floor plan: every source is kept only in the
// backup, an attachment as skipped, each with NO_VALID_FLOORPLAN.
SpatialResult<void> check_without_floor_plan(const MigrationItemTransitionInput& input,
                                             const LegacySourceResult& source,
                                             std::string_view backup_id) {
  const std::string_view expected = source.role == kAttachment ? kSkippedAmbiguous : kRecoveryOnly;
  // Also guards the at() below, which throws when the key is missing.
  if (!check_exact_object_keys(*input.destination, {"recoveryReference"}))
    return unexpected(kValidation);
  std::vector<std::string> warnings = source.warnings;
  warnings.emplace_back(kNoValidFloorPlan);
  // With source warnings B and A the expected list is A, B, NO_VALID_FLOORPLAN. A source that
  // already carries NO_VALID_FLOORPLAN still yields it once.
  warnings = sort_unique_texts(std::move(warnings));
  const json::Value& reference = input.destination->at("recoveryReference");
  // The order of the tests matters: get_ref throws on a value that is not a string, and the
  // warnings are dereferenced only after they are known to be present.
  if (input.next_status != expected || !reference.is_string() ||
      reference.get_ref<const std::string&>() != backup_id || !input.warnings ||
      !json_string_array_equals(*input.warnings, warnings))
    return unexpected(kValidation);
  return {};
}

// The report entry of the source: the first element of "sources" that is an
// object with the source's key and checksum as strings.
const json::Value* find_report_source(const json::Value* report,
                                      const LegacySourceResult& source) noexcept {
  // A missing report, or one without a sources array, counts as having no entry, which the caller
  // turns into VALIDATION.
  const json::Value* sources = report ? member(*report, "sources") : nullptr;
  if (!sources || !sources->is_array()) return nullptr;
  for (const json::Value& entry : *sources) {
    // An entry of the wrong shape is passed over, not treated as an error, so a later well-formed
    // entry can still match. The returned pointer leads into the report, which must outlive it.
    const json::Value* key = member(entry, "sourceKey");
    const json::Value* checksum = member(entry, "sourceChecksum");
    if (key && key->is_string() && key->get_ref<const std::string&>() == source.source_key &&
        checksum && checksum->is_string() &&
        checksum->get_ref<const std::string&>() == source.source_checksum)
      return &entry;
  }
  return nullptr;
}

// The artifact the report entry names, read and opened through the run, must
// carry the source.
SpatialResult<void> check_artifact_evidence(const SpatialRepository& repository,
                                            const MigrationItemTransitionInput& input,
                                            const store::MigrationRun& run,
                                            std::string_view project_id,
                                            std::string_view artifact_id,
                                            const LegacySourceResult& source) {
  // Once the run hides the legacy side the project is the owner's like any
  // other, and its artifacts open with their own key version.
  const bool hidden = run.stage == store::MigrationStage::LegacyHidden;
  auto stored =
      hidden ? from_store(spatial::load_artifact_row(repository, input.owner_id, artifact_id))
             : from_store(check_migration_artifact_stage(repository, input.owner_id, run.id,
                                                         run.inventory_checksum, artifact_id));
  if (!stored) return unexpected(stored.error());
  // An artifact that is not found makes the claimed outcome unproven, hence VALIDATION; a failing
  // read keeps its own error.
  if (!*stored) return unexpected(kValidation);
  const store::StoredArtifact& artifact = **stored;
  // Starts as an error only to have a value; both branches either overwrite it or return.
  SpatialResult<json::SecretValue> payload = unexpected(kIntegrity);
  if (hidden) {
    payload = spatial::decrypt_artifact(repository, artifact);
  } else {
    auto envelope = from_store(load_migration_project_key(repository, input.owner_id, run.id,
                                                          run.inventory_checksum, project_id));
    if (!envelope) return unexpected(envelope.error());
    // The artifact was found, so its project should have a key. A missing one points to
    // inconsistent stored data, not to a wrong input, hence INTEGRITY.
    if (!*envelope) return unexpected(kIntegrity);
    payload = spatial::decrypt_artifact_payload(repository.root_key.span(), artifact, **envelope);
  }
  if (!payload) return unexpected(payload.error());
  // A payload that opens has only been shown to decrypt. This ties it to the owner, inventory,
  // project and source, and a mismatch is VALIDATION.
  if (!check_migration_artifact_evidence(input.owner_id, run.inventory_checksum, project_id,
                                         artifact, payload->get(), source))
    return unexpected(kValidation);
  return {};
}

// The rule with a valid floor plan: the run's migration revision, checked
// again, and the entry its report holds for the source.
SpatialResult<void> check_with_floor_plan(const SpatialRepository& repository,
                                          const MigrationItemTransitionInput& input,
                                          const store::MigrationRun& run,
                                          std::string_view backup_id,
                                          const ParsedPreMigrationSnapshot& snapshot,
                                          const LegacySourceResult& source) {
  // The project id is taken from the stored revision, because the input names none; the next steps
  // tie it to the run.
  auto bundle = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_revision(connection, input.owner_id, run.id);
  });
  if (!bundle) return unexpected(bundle.error());
  const std::string& project_id = bundle->project_id;
  // A run without a project also ends here, since an empty optional differs from any string.
  if (run.project_id != project_id) return unexpected(kConflict);
  auto project = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_project(connection, input.owner_id, run.id, run.inventory_checksum,
                                         project_id);
  });
  if (!project) return unexpected(project.error());
  if (!*project) return unexpected(kConflict);

  // The stored rows are turned back into the append's input form so that the same checks can run
  // on them: first the rules for any revision, then those that bind it to this run, project,
  // backup and snapshot.
  auto revision = revision_input_from_rows(bundle->revision, bundle->commands);
  if (!revision) return unexpected(revision.error());
  if (auto valid = spatial::validate_revision_append(input.owner_id, project_id, *revision); !valid)
    return valid;
  const MigrationRunBinding binding{input.owner_id, run.id, run.inventory_checksum, project_id};
  if (auto checked = check_migration_revision(binding, *revision, **project, backup_id, snapshot);
      !checked)
    return checked;

  // The report, the entry and its members are all pointers into revision, so revision has to stay
  // alive and unmoved until the end of this function.
  const json::Value* report = revision->migration_report ? &*revision->migration_report : nullptr;
  const json::Value* entry = find_report_source(report, source);
  if (!entry) return unexpected(kValidation);
  const json::Value* disposition = member(*entry, "disposition");
  const json::Value* destination = member(*entry, "destination");
  const json::Value* warnings = member(*entry, "warnings");
  // The input must repeat the entry's disposition, destination and warnings. An entry with
  // disposition RECOVERY_ONLY refuses a move to IMPORTED even when the rest agrees. A value absent
  // on either side is passed as a null pointer.
  if (!disposition || !disposition->is_string() ||
      disposition->get_ref<const std::string&>() != input.next_status ||
      json::json_values_differ(destination, &*input.destination) ||
      json::json_values_differ(warnings, input.warnings ? &*input.warnings : nullptr))
    return unexpected(kValidation);
  const json::Value* artifact_id = destination ? member(*destination, "artifactId") : nullptr;
  // An entry without an artifactId names the revision, already checked above, or just the recovery
  // reference, so there is no artifact to open.
  if (!artifact_id || !artifact_id->is_string()) return {};
  return check_artifact_evidence(repository, input, run, project_id,
                                 artifact_id->get_ref<const std::string&>(), source);
}

// The joined read, the evidence and the compare-and-set; the answer's JSON.
SpatialResult<std::string> transition_item(const SpatialRepository& repository,
                                           const MigrationItemTransitionInput& input,
                                           ItemTransitionTexts&& texts) {
  auto read = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_item_evidence(connection, input.owner_id, input.item_id);
  });
  if (!read) return unexpected(read.error());
  // Unlike the get command, which answers null, a transition of an item the owner does not have is
  // an error.
  if (!*read) return unexpected(kValidation);
  const store::MigrationItemEvidence& evidence = **read;
  // Runs before the write, so a refused outcome leaves the item as it was.
  if (auto admitted = check_disposition_evidence(repository, input, evidence.run, evidence.item,
                                                 evidence.backup);
      !admitted)
    return unexpected(admitted.error());
  // The values are positional, in the field order of the store's struct. The expected status goes
  // along so that the store can compare it with the row at the time of the write, not as it was
  // read above. The texts are moved out and cannot be used again.
  const store::MigrationItemTransition transition{input.owner_id,
                                                  input.item_id,
                                                  input.expected_status,
                                                  input.next_status,
                                                  std::move(texts.destination),
                                                  std::move(texts.warnings),
                                                  input.updated_at};
  auto moved = from_store(store::transition_migration_item(*repository.store, transition));
  if (!moved) return unexpected(moved.error());
  // Built from the row the store returned after the move, so the answer shows the stored status
  // and texts.
  auto item = migration_item_from_stored(std::move(*moved));
  if (!item) return unexpected(item.error());
  return serialize_migration_item(*item);
}

}  // namespace

Expected<MigrationItemTransitionInput, std::string> read_migration_item_transition_input(
    const json::Value& value, const framework::RepeatedKeyScope& repeats) {
  // A key sent twice, such as two nextStatus members, is refused before any field is read, so
  // neither value is silently chosen.
  if (auto refused = framework::refuse_repeated_keys(value, repeats); !refused)
    return unexpected(std::move(refused.error()));
  return framework::read_record(value, kTransitionInputSpec);
}

SpatialResult<ItemTransitionTexts> check_item_transition_input(
    const MigrationItemTransitionInput& input) {
  const std::string_view next = input.next_status;
  if (!validate_request_text(input.owner_id) || !is_lower_hex_digest(input.item_id) ||
      !is_rfc3339_timestamp(input.updated_at) || input.expected_status != kPending ||
      (next != kImported && next != kRecoveryOnly && next != kSkippedAmbiguous))
    return unexpected(kValidation);
  // The presence test has to precede destination_holds, which dereferences the destination. Only
  // an IMPORTED item may leave its warnings out.
  if (!input.destination || (next != kImported && !input.warnings)) return unexpected(kValidation);
  if (!destination_holds(input)) return unexpected(kValidation);
  if (input.warnings && !warnings_hold(*input.warnings)) return unexpected(kValidation);
  auto destination = spatial::serialize_json_text(*input.destination);
  if (!destination) return unexpected(destination.error());
  // Absent warnings are stored as an empty array. The input itself stays unchanged, so the
  // comparison with the report entry still sees them as absent.
  auto warnings =
      spatial::serialize_json_text(input.warnings ? *input.warnings : json::Value::array());
  if (!warnings) return unexpected(warnings.error());
  return ItemTransitionTexts{std::move(*destination), std::move(*warnings)};
}

// Without a valid floor plan: SKIPPED_AMBIGUOUS for an ATTACHMENT,
// RECOVERY_ONLY otherwise, the destination exactly {recoveryReference: the
// backup id}, the warnings exactly the source's with "NO_VALID_FLOORPLAN",
// sorted, each once. With one: the run's migration revision, checked again
// as at its append, and its report's entry for the source; an entry naming
// an artifact also needs the stored artifact, read through the run (visible
// to the owner once the run is at LEGACY_HIDDEN), opened, and carrying the
// source.
SpatialResult<void> check_disposition_evidence(const SpatialRepository& repository,
                                               const MigrationItemTransitionInput& input,
                                               const store::MigrationRun& run,
                                               const store::MigrationItem& item,
                                               const store::MigrationBackup& backup) {
  // Expects an input that has passed check_item_transition_input: both rules below dereference its
  // destination without testing it.
  auto snapshot = load_run_backup_snapshot(repository, input.owner_id, run, backup);
  if (!snapshot) return unexpected(snapshot.error());
  // Only a source the backup holds present has an item; a MISSING one has no
  // result to match.
  const LegacySourceResult* source = nullptr;
  // The match uses the stored item's key and checksum, as the input carries only the item id. The
  // pointer leads into the snapshot, which lives until the rule has returned.
  for (const LegacySourceResult& result : snapshot->sources) {
    if (result.source_key == item.source_key && result.source_checksum == item.source_checksum) {
      source = &result;
      break;
    }
  }
  if (!source) return unexpected(kValidation);
  // The choice rests on the backup's own content, not on the status asked for, so a caller cannot
  // pick the simpler rule by sending RECOVERY_ONLY.
  if (!snapshot->floor_plan) return check_without_floor_plan(input, *source, backup.id);
  return check_with_floor_plan(repository, input, run, backup.id, *snapshot, *source);
}

void spatial_migration_item_transition(framework::Invocation invocation) {
  MigrationItemTransitionInput input;
  auto call = MigrationCall::open_with(invocation, arg("input", input));
  if (!call) return;
  // Checks and serializes before the repository is entered, so a malformed input reaches no store
  // read.
  auto texts = check_item_transition_input(input);
  if (!texts) return call->reject(texts.error());
  call->answer(call->with_repository([&](const SpatialRepository& repository) {
    // Moves the texts out of the enclosing function, so this callback is good for a single run; a
    // second one would pass on moved-from texts.
    return transition_item(repository, input, std::move(*texts));
  }));
}

}  // namespace vk::migration
