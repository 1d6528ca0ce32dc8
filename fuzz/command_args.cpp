// Fuzz entry: the argument readers of the spatial commands, on one JSON value
// read from the input: the framework's scalar readers, then each argument
// record (project create input, artifact put input, recovery envelope, actor)
// read and checked as its command does before it takes any lock, and the
// migration's records (access argument, begin input, backup-store input, item
// input, item transition input, project create input, stage advance and
// rollback inputs with the stage reader, the artifact import's metadata
// binding).
// Properties:
//  - each scalar reader accepts exactly the JSON values of its type and range;
//  - a record reads the same from its object and from its array form;
//  - what the record writers write reads back as the same record.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "framework/params.hpp"
#include "framework/value_reader.hpp"
#include "fuzz_check.hpp"
#include "json/compact.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/identifier_rules.hpp"
#include "spatial/migration/item_commands.hpp"
#include "spatial/migration/item_transition.hpp"
#include "spatial/migration/migration_records.hpp"
#include "spatial/migration/project_commands.hpp"
#include "spatial/migration/stage_commands.hpp"
#include "spatial/projects.hpp"
#include "spatial/records.hpp"
#include "spatial/recovery.hpp"

namespace {

using vk::json::Value;
namespace framework = vk::framework;
namespace spatial = vk::spatial;

// An absent text becomes JSON null rather than being left out, because the array forms built below
// are read by position: dropping one element would shift each field after it. A present but empty
// text stays a string, so the two remain distinct.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// Works out from the type and range of the JSON value alone whether each reader ought to accept
// it, then compares that with whether the reader did. Refusals are thus tested as strictly as
// acceptances, and any JSON value is a useful input here.
void check_scalar_readers(const Value& value) {
  (void)framework::describe_found(value);
  const bool integer = value.is_number_integer();
  const bool is_unsigned = value.is_number_unsigned();
  // The 0 is only a filler for values not held as unsigned. Each use below is guarded by
  // is_unsigned, directly or through a check that implies it, so the filler is never compared as
  // if it were the number read.
  const std::uint64_t as_unsigned = is_unsigned ? value.get<std::uint64_t>() : 0;

  VK_FUZZ_CHECK(framework::read_text_value(value).has_value() == value.is_string());
  VK_FUZZ_CHECK(framework::read_bool_value(value).has_value() == value.is_boolean());
  const auto i64 = framework::read_i64_value(value);
  // Only a number held as unsigned can be too large for i64: 9223372036854775807 must be accepted
  // and 9223372036854775808 refused. An integer not held as unsigned needs no range test, and a
  // number that is not an integer must be refused.
  VK_FUZZ_CHECK(
      i64.has_value() ==
      (integer && (!is_unsigned || as_unsigned <= std::numeric_limits<std::int64_t>::max())));
  // An i64 read from an unsigned number cannot be negative if it is right, so the cast loses
  // nothing; a wrongly negative result would become a huge number and fail the comparison.
  if (i64 && is_unsigned) VK_FUZZ_CHECK(static_cast<std::uint64_t>(*i64) == as_unsigned);
  const auto u32 = framework::read_u32_value(value);
  // The upper bound is inclusive: 4294967295 must be read, 4294967296 refused. Integers not held
  // as unsigned, the negative ones, must be refused too.
  VK_FUZZ_CHECK(u32.has_value() == (is_unsigned && as_unsigned <= 0xffffffffU));
  // Relies on the check before it: a u32 that was read implies is_unsigned, so as_unsigned holds
  // the real number here.
  if (u32) VK_FUZZ_CHECK(*u32 == as_unsigned);
  const auto optional = framework::read_optional_text_value(value);
  // Asks only whether the reading succeeded. Null has to succeed just as a string does, while a
  // number, boolean, array or object must be refused.
  VK_FUZZ_CHECK(optional.has_value() == (value.is_null() || value.is_string()));
  // Starts true for any array, so an empty array must be read as a list. One element of another
  // type is enough to refuse the whole: ["a", 1] ends as false.
  bool all_texts = value.is_array();
  if (all_texts) {
    for (const Value& element : value) all_texts = all_texts && element.is_string();
  }
  VK_FUZZ_CHECK(framework::read_text_list_value(value).has_value() == all_texts);
}

// Compares field by field, so a field added to the record has to be added here as well, or a
// reader that loses it would go unnoticed by the check that uses this.
bool same(const spatial::SpatialProjectCreateInput& a,
          const spatial::SpatialProjectCreateInput& b) {
  return a.project_id == b.project_id && a.owner_id == b.owner_id &&
         a.organization_id == b.organization_id && a.title == b.title &&
         a.property_program == b.property_program && a.locale == b.locale &&
         a.display_unit == b.display_unit && a.created_at == b.created_at;
}

// Sets the pattern most checks below follow: read the value, stop if it is refused, rebuild the
// record as an array and demand the same record from that. The verdict of the validation is
// dropped, since a record that reads but breaks a rule must still read alike from both forms.
void check_project_create_input(const Value& value) {
  const auto input = spatial::visit_project_create_input(value);
  if (!input) return;
  (void)spatial::validate_project_create_input(*input);
  // The order of the elements is what is being tested: each must stand where the reader expects
  // that field. Were title and locale swapped, same() would see each text in the wrong field
  // whenever the two differ.
  const Value array = Value::array(
      {input->project_id, input->owner_id, optional_text(input->organization_id), input->title,
       input->property_program, input->locale, input->display_unit, input->created_at});
  const auto from_array = spatial::visit_project_create_input(array);
  VK_FUZZ_CHECK(from_array && same(*from_array, *input));
}

// The payload and the provenance are arbitrary JSON, so they go through json_values_equal, while
// the other fields compare with ==.
bool same(const spatial::ArtifactPutInput& a, const spatial::ArtifactPutInput& b) {
  return a.artifact_id == b.artifact_id && a.owner_id == b.owner_id &&
         a.project_id == b.project_id && a.revision_id == b.revision_id && a.kind == b.kind &&
         a.label == b.label && vk::json::json_values_equal(a.payload.get(), b.payload.get()) &&
         a.engine_version == b.engine_version &&
         vk::json::json_values_equal(a.engine_provenance, b.engine_provenance) &&
         a.created_at == b.created_at;
}

// Puts an accepted input through three tests: its clone equals it, its array form reads the same,
// and, where the payload names a checksum, the migration's metadata rules admit it only with a
// matching registry entry.
void check_artifact_put_input(const Value& value) {
  const auto input = spatial::deserialize_artifact_put_input(value);
  if (!input) return;
  (void)spatial::check_artifact_put_input(*input);
  VK_FUZZ_CHECK(same(spatial::clone_artifact_put_input(*input), *input));
  const Value array =
      Value::array({input->artifact_id, input->owner_id, input->project_id, input->revision_id,
                    input->kind, input->label, input->payload.get(), input->engine_version,
                    input->engine_provenance, input->created_at});
  const auto from_array = spatial::deserialize_artifact_put_input(array);
  VK_FUZZ_CHECK(from_array && same(*from_array, *input));
  // The migration import's metadata binding, against the checksum the
  // payload names: what it admits names a registry source of that label.
  const Value& payload = input->payload.get();
  // A payload that is not an object gets its own end(), so the single comparison on the next line
  // covers both that case and a missing key. That comparison must come before is_string(), which
  // would otherwise look through an end iterator.
  const auto inventory = payload.is_object() ? payload.find("inventoryChecksum") : payload.end();
  if (inventory == payload.end() || !inventory->is_string()) return;
  if (!vk::migration::check_migration_artifact_metadata(inventory->get_ref<const std::string&>(),
                                                        *input))
    return;
  // Reads sourceKey without testing that it exists or is a string, as the metadata check has just
  // admitted the input. If that check ever let through a payload without a text there, this access
  // would fail and so expose it.
  const auto index =
      vk::migration::legacy_source_index(payload.at("sourceKey").get_ref<const std::string&>());
  // The index is tested before it is used on the registry. The floor plan row counts as a failure
  // even though it is an index the lookup can give: metadata naming it must not have been
  // admitted.
  VK_FUZZ_CHECK(index && *index != vk::migration::kFloorPlanRow &&
                vk::migration::kLegacySourceRegistry[*index].description == input->label);
}

bool same(const spatial::RecoveryEnvelope& a, const spatial::RecoveryEnvelope& b) {
  return a.version == b.version && a.kdf.algorithm == b.kdf.algorithm &&
         a.kdf.memory_kib == b.kdf.memory_kib && a.kdf.iterations == b.kdf.iterations &&
         a.kdf.parallelism == b.kdf.parallelism && a.salt == b.salt && a.nonce == b.nonce &&
         a.ciphertext == b.ciphertext;
}

// Goes through the writer's JSON text instead of an array, so writer and reader are tested against
// each other: a field the writer drops or renders differently fails either the second reading or
// same().
void check_recovery_envelope(const Value& value) {
  const auto envelope = spatial::visit_recovery_envelope(value);
  if (!envelope) return;
  const auto written = vk::json::read_json(spatial::write_recovery_envelope_json(*envelope));
  // Must hold before the next line dereferences the result; it also demands that the writer's
  // output is well-formed JSON.
  VK_FUZZ_CHECK(written.has_value());
  const auto reread = spatial::visit_recovery_envelope(*written);
  VK_FUZZ_CHECK(reread && same(*reread, *envelope));
  // The checks an import makes before deriving anything.
  (void)spatial::decode_recovery_salt(envelope->salt);
  (void)spatial::decode_recovery_nonce(envelope->nonce);
  (void)spatial::decode_base64_exact(envelope->ciphertext, spatial::kRecoveryCiphertextSize);
}

// The value reader accepts the actor, but the written text is read by the stored-actor reader,
// which is the stricter one. Whatever the first accepts must therefore be written in a form the
// second still takes.
void check_actor(const Value& value) {
  const auto actor = spatial::visit_spatial_actor(value);
  if (!actor) return;
  std::string written;
  spatial::write_spatial_actor_json(written, *actor);
  const auto stored = spatial::deserialize_spatial_actor(written);
  VK_FUZZ_CHECK(stored && stored->kind == actor->kind && stored->id == actor->id);
}

void check_migration_access(const Value& value) {
  const auto access = vk::migration::deserialize_migration_access_input(value);
  if (!access) return;
  (void)vk::migration::validate_owner_run_inventory(access->owner_id, access->run_id,
                                                    access->inventory_checksum);
  const Value array = Value::array(
      {access->owner_id, access->run_id, access->inventory_checksum, access->project_id});
  const auto from_array = vk::migration::deserialize_migration_access_input(array);
  VK_FUZZ_CHECK(from_array && from_array->owner_id == access->owner_id &&
                from_array->run_id == access->run_id &&
                from_array->inventory_checksum == access->inventory_checksum &&
                from_array->project_id == access->project_id);
}

// The migration project create input: an object read again as its array.
void check_migration_project_create(const Value& value) {
  const auto input = vk::migration::read_migration_project_create_input(value);
  if (!input) return;
  const spatial::SpatialProjectCreateInput& p = input->project;
  // The project is itself written as an array, so one reading covers the array form at both
  // levels. A null holds the place of an absent organization, and must come back as absent for the
  // comparison below to pass.
  Value project = Value::array({p.project_id, p.owner_id,
                                p.organization_id ? Value(*p.organization_id) : Value(), p.title,
                                p.property_program, p.locale, p.display_unit, p.created_at});
  const Value array = Value::array({input->owner_id, input->run_id, input->inventory_checksum,
                                    std::move(project), input->updated_at});
  const auto from_array = vk::migration::read_migration_project_create_input(array);
  VK_FUZZ_CHECK(from_array && from_array->owner_id == input->owner_id &&
                from_array->run_id == input->run_id &&
                from_array->inventory_checksum == input->inventory_checksum &&
                from_array->updated_at == input->updated_at &&
                from_array->project.project_id == p.project_id &&
                from_array->project.organization_id == p.organization_id);
}

void check_migration_begin(const Value& value) {
  const auto begin = vk::migration::read_migration_begin_input(value);
  if (!begin) return;
  (void)vk::migration::validate_migration_begin_input(*begin);
  const Value array = Value::array({begin->run_id, begin->owner_id, begin->inventory_checksum,
                                    begin->source_count, begin->created_at});
  const auto from_array = vk::migration::read_migration_begin_input(array);
  VK_FUZZ_CHECK(from_array && from_array->run_id == begin->run_id &&
                from_array->owner_id == begin->owner_id &&
                from_array->inventory_checksum == begin->inventory_checksum &&
                from_array->source_count == begin->source_count &&
                from_array->created_at == begin->created_at);
}

void check_migration_backup_store(const Value& value) {
  // The reader takes a mutable reference and may change what it reads, so it works on a copy; the
  // value itself is still needed by the checks that run after this one.
  Value taken = value;
  const auto input = vk::migration::take_migration_backup_store_input(taken);
  if (!input) return;
  Value array =
      Value::array({input->backup_id, input->owner_id, input->run_id, input->inventory_checksum,
                    input->snapshot_checksum, input->snapshot, input->created_at});
  const auto from_array = vk::migration::take_migration_backup_store_input(array);
  // Compares with the first input rather than with the array, which was also handed over by
  // mutable reference and may no longer hold its elements.
  VK_FUZZ_CHECK(from_array && from_array->backup_id == input->backup_id &&
                from_array->owner_id == input->owner_id && from_array->run_id == input->run_id &&
                from_array->inventory_checksum == input->inventory_checksum &&
                from_array->snapshot_checksum == input->snapshot_checksum &&
                vk::json::json_values_equal(from_array->snapshot, input->snapshot) &&
                from_array->created_at == input->created_at);
}

// An absent value and a held JSON null both come out as null, so this step alone cannot tell them
// apart.
Value optional_value(const std::optional<Value>& value) { return value ? *value : Value(nullptr); }

void check_migration_item(const Value& value) {
  const auto item = vk::migration::read_migration_item_input(value);
  if (!item) return;
  const Value array = Value::array(
      {item->owner_id, item->run_id, item->source_key, item->source_checksum, item->status,
       optional_value(item->destination), optional_value(item->warnings), item->updated_at});
  const auto from_array = vk::migration::read_migration_item_input(array);
  // Two absent values are equal, and an absent one never equals a present one, even a present
  // null. As both are written as null, the check passes only if the array reader turns null into
  // whichever of the two the first reading gave.
  const auto same = [](const std::optional<Value>& a, const std::optional<Value>& b) {
    return a.has_value() == b.has_value() && (!a || vk::json::json_values_equal(*a, *b));
  };
  VK_FUZZ_CHECK(
      from_array && from_array->owner_id == item->owner_id && from_array->run_id == item->run_id &&
      from_array->source_key == item->source_key &&
      from_array->source_checksum == item->source_checksum && from_array->status == item->status &&
      same(from_array->destination, item->destination) &&
      same(from_array->warnings, item->warnings) && from_array->updated_at == item->updated_at);
}

// A stage reads from its text exactly when it reads from {text: null}.
void check_migration_stage(const Value& value) {
  const auto stage = vk::migration::read_migration_stage_value(value);
  if (value.is_string()) {
    Value object = Value::object();
    object[value.get<std::string>()] = nullptr;
    const auto unit = vk::migration::read_migration_stage_value(object);
    // Both forms must agree on refusal as well as on the stage: a text that names no stage has to
    // be refused as an object key too. The stages are compared only when one was read.
    VK_FUZZ_CHECK(stage.has_value() == unit.has_value() && (!stage || *stage == *unit));
  }
  // Applies to all values, not just texts: an object with no key or with two must never be read as
  // a stage.
  if (stage) VK_FUZZ_CHECK(value.is_string() || (value.is_object() && value.size() == 1));
}

void check_migration_stage_advance(const Value& value) {
  const auto input = vk::migration::read_migration_stage_advance_input(value);
  if (!input) return;
  // Stages go back into the array as the text migration_stage_text gives, so the comparison below
  // also proves that this text reads back as the same stage.
  const auto text = [](vk::store::MigrationStage stage) {
    return Value(std::string(vk::store::migration_stage_text(stage)));
  };
  const Value array =
      Value::array({input->owner_id, input->run_id, input->inventory_checksum,
                    text(input->expected), text(input->next),
                    input->project_id ? Value(*input->project_id) : Value(), input->updated_at});
  const auto from_array = vk::migration::read_migration_stage_advance_input(array);
  VK_FUZZ_CHECK(from_array && from_array->owner_id == input->owner_id &&
                from_array->run_id == input->run_id &&
                from_array->inventory_checksum == input->inventory_checksum &&
                from_array->expected == input->expected && from_array->next == input->next &&
                from_array->project_id == input->project_id &&
                from_array->updated_at == input->updated_at);
  (void)vk::migration::is_stage_advance_step(input->expected, input->next);
}

void check_migration_rollback(const Value& value) {
  const auto input = vk::migration::read_migration_rollback_input(value);
  if (!input) return;
  const Value array = Value::array({input->owner_id, input->run_id, input->recovery_reference,
                                    input->restored_inventory_checksum, input->updated_at});
  const auto from_array = vk::migration::read_migration_rollback_input(array);
  VK_FUZZ_CHECK(from_array && from_array->owner_id == input->owner_id &&
                from_array->run_id == input->run_id &&
                from_array->recovery_reference == input->recovery_reference &&
                from_array->restored_inventory_checksum == input->restored_inventory_checksum &&
                from_array->updated_at == input->updated_at);
}

// The item transition input: the array form reads the same, and the texts the
// rules write read back as the values they came from.
void check_migration_item_transition(const Value& value) {
  const auto input = vk::migration::read_migration_item_transition_input(value);
  if (!input) return;
  const Value array = Value::array({input->owner_id, input->item_id, input->expected_status,
                                    input->next_status, optional_value(input->destination),
                                    optional_value(input->warnings), input->updated_at});
  const auto from_array = vk::migration::read_migration_item_transition_input(array);
  VK_FUZZ_CHECK(from_array && from_array->owner_id == input->owner_id &&
                from_array->item_id == input->item_id &&
                from_array->expected_status == input->expected_status &&
                from_array->next_status == input->next_status &&
                from_array->updated_at == input->updated_at);
  const auto texts = vk::migration::check_item_transition_input(*input);
  if (!texts) return;
  const auto destination = vk::json::read_json(texts->destination);
  const auto warnings = vk::json::read_json(texts->warnings);
  // Admitted texts imply that a destination was given, which is tested before it is dereferenced.
  // Unlike warnings, a destination has no default to stand in for an absent one.
  VK_FUZZ_CHECK(destination && input->destination &&
                vk::json::json_values_equal(*destination, *input->destination));
  // Absent warnings must have been written as an empty array, not as null; present ones must read
  // back unchanged.
  VK_FUZZ_CHECK(warnings && vk::json::json_values_equal(
                                *warnings, input->warnings ? *input->warnings : Value::array()));
}

}  // namespace

// Tries the raw text as a stored actor first, then parses it once and hands the same constant
// value to each check, so none can disturb the next. Text that is not JSON ends the run early, as
// the remaining checks all need a value.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = vk::fuzz::as_text(data, size);
  // A stored author is read from text, and more strictly than from a value.
  if (const auto stored = spatial::deserialize_spatial_actor(text)) {
    // Tests one direction only: what the stored reader accepts must be JSON that the value reader
    // takes as the same actor. The reverse need not hold, since the stored reader is stricter.
    const auto value = vk::json::read_json(text);
    VK_FUZZ_CHECK(value.has_value());
    const auto actor = spatial::visit_spatial_actor(*value);
    VK_FUZZ_CHECK(actor && actor->kind == stored->kind && actor->id == stored->id);
  }
  const auto value = vk::json::read_json(text);
  if (!value) return 0;
  check_scalar_readers(*value);
  check_project_create_input(*value);
  check_artifact_put_input(*value);
  check_recovery_envelope(*value);
  check_actor(*value);
  check_migration_access(*value);
  check_migration_project_create(*value);
  check_migration_begin(*value);
  check_migration_backup_store(*value);
  check_migration_item(*value);
  check_migration_stage(*value);
  check_migration_stage_advance(*value);
  check_migration_rollback(*value);
  check_migration_item_transition(*value);
  const auto passphrase = framework::ArgReader<spatial::RecoveryPassphrase>::read(*value);
  // Any string must be accepted, the empty one included, and nothing else. This also makes get_ref
  // below valid, as a passphrase that was read implies a string.
  VK_FUZZ_CHECK(passphrase.has_value() == value->is_string());
  // The bytes must equal the string exactly, so a reader that trimmed or normalised the passphrase
  // would fail here.
  if (passphrase) VK_FUZZ_CHECK(passphrase->bytes.view() == value->get_ref<const std::string&>());
  return 0;
}
