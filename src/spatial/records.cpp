/*
 * Turns JSON into actors, revision envelopes, commands and append inputs, and writes projects,
 * actors, envelopes and append results as compact JSON. Reading is driven by record specs that
 * nest: an append input holds one envelope and a list of commands, and both of these hold actors.
 * Writing appends piece by piece to one string in a fixed key order, with the outer function
 * placing the commas. Reading settles shape and types, while the two word lists serve the value
 * checks of a project create.
 */
#include "spatial/records.hpp"

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fatal.hpp"
#include "framework/value_reader.hpp"
#include "json/compact.hpp"
#include "json/reader.hpp"
#include "store/column_reader.hpp"
#include "store/project_queries.hpp"

namespace vk::spatial {
namespace {

using framework::field;
using framework::Presence;
using framework::read_any_value;
using framework::read_i64_value;
using framework::read_optional_any_value;
using framework::read_optional_text_value;
using framework::read_text_list_value;
using framework::read_text_value;
using framework::ReadResult;
using framework::record_spec;

// Both values are plain texts here; no list of allowed kinds is applied.
constexpr auto kActorSpec =
    record_spec("SpatialActor", field<&SpatialActor::kind, read_text_value>("kind"),
                field<&SpatialActor::id, read_text_value>("id"));

// Has the form of a field reader, so that the envelope and command specs can use it for their
// `author` and `actor` fields.
ReadResult<SpatialActor> read_actor(const json::Value& value) {
  return framework::read_record(value, kActorSpec);
}

using Envelope = SpatialRevisionEnvelope;
// Only the two parent fields may be left out, each on its own: nothing here demands that both are
// present or both absent. write_envelope emits the same fourteen keys in the same order, so a key
// changed here must change there too, or a written envelope no longer reads back.
constexpr auto kEnvelopeSpec = record_spec(
    "SpatialRevisionEnvelope", field<&Envelope::revision_id, read_text_value>("revisionId"),
    field<&Envelope::project_id, read_text_value>("projectId"),
    field<&Envelope::revision_number, read_i64_value>("revisionNumber"),
    field<&Envelope::parent_revision_id, read_optional_text_value>("parentRevisionId",
                                                                   Presence::Optional),
    field<&Envelope::parent_content_hash, read_optional_text_value>("parentContentHash",
                                                                    Presence::Optional),
    field<&Envelope::schema_version, read_i64_value>("schemaVersion"),
    field<&Envelope::snapshot, read_any_value>("snapshot"),
    field<&Envelope::ordered_command_ids, read_text_list_value>("orderedCommandIds"),
    field<&Envelope::verification_state, read_text_value>("verificationState"),
    field<&Envelope::provenance_digest, read_text_value>("provenanceDigest"),
    field<&Envelope::content_hash, read_text_value>("contentHash"),
    field<&Envelope::author, read_actor>("author"),
    field<&Envelope::reason, read_text_value>("reason"),
    field<&Envelope::created_at, read_text_value>("createdAt"));

// The payload is kept as whatever JSON arrived, and its hash is just a text at this point: reading
// does not compare the two. Only `baseRevisionHash` may be absent.
constexpr auto kCommandSpec =
    record_spec("SpatialCommand", field<&SpatialCommand::command_id, read_text_value>("commandId"),
                field<&SpatialCommand::idempotency_key, read_text_value>("idempotencyKey"),
                field<&SpatialCommand::project_id, read_text_value>("projectId"),
                field<&SpatialCommand::device_id, read_text_value>("deviceId"),
                field<&SpatialCommand::base_revision_hash, read_optional_text_value>(
                    "baseRevisionHash", Presence::Optional),
                field<&SpatialCommand::actor, read_actor>("actor"),
                field<&SpatialCommand::type, read_text_value>("type"),
                field<&SpatialCommand::schema_version, read_i64_value>("schemaVersion"),
                field<&SpatialCommand::payload, read_any_value>("payload"),
                field<&SpatialCommand::payload_hash, read_text_value>("payloadHash"));

using AppendInput = SpatialRevisionAppendInput;
// The nested readers take the specs above as template arguments, so those must be constants
// defined before this one. A failure in the envelope or in a command fails the whole input.
constexpr auto kAppendInputSpec = record_spec(
    "SpatialRevisionAppendInput",
    field<&AppendInput::revision, framework::read_nested<kEnvelopeSpec>>("revision"),
    field<&AppendInput::commands, framework::read_nested_list<kCommandSpec>>("commands"),
    field<&AppendInput::engine_provenance, read_any_value>("engineProvenance"),
    field<&AppendInput::migration_report, read_optional_any_value>("migrationReport",
                                                                   Presence::Optional));

// Texts are compared byte for byte, so this spelling is the accepted one: metre passes, meter and
// Metre do not.
constexpr std::array<std::string_view, 5> kDisplayUnits{"foot", "inch", "metre", "centimetre",
                                                        "millimetre"};
// The size is written out and must equal the number of texts. Were it larger, the array would be
// filled up with empty entries, and is_property_program would accept an empty text.
constexpr std::array<std::string_view, 13> kPropertyPrograms{
    "farm",      "plot",      "office",    "retail",      "campus",      "custom",       "factory",
    "apartment", "warehouse", "mixed-use", "residential", "hospitality", "institutional"};

// Writes one member without a comma on either side; the caller places those. The text is escaped
// on the way, so a quote inside a title cannot end the string early.
void append_text_field(std::string& out, std::string_view key, std::string_view text) {
  json::append_json_string(out, key);
  out += ':';
  json::append_json_string(out, text);
}

// A missing text is written as null and its key stays, so a reader finds the same keys in every
// record.
void append_optional_text_field(std::string& out, std::string_view key,
                                const std::optional<std::string>& text) {
  json::append_json_string(out, key);
  out += ':';
  if (text) {
    json::append_json_string(out, *text);
  } else {
    out += "null";
  }
}

// Writes all decimal digits without quotes, so the text is exact over the whole 64-bit range, with
// a leading minus for negative values.
void append_integer_field(std::string& out, std::string_view key, std::int64_t value) {
  json::append_json_string(out, key);
  out += ':';
  out += std::to_string(value);
}

void append_value_field(std::string& out, std::string_view key, const json::Value& value) {
  json::append_json_string(out, key);
  out += ':';
  // JSON has no text for a number such as infinity or NaN. The writers have no failure to return,
  // and `out` may already hold half a record, so this ends in fatal.
  if (!json::append_compact_json(out, value)) {
    fatal("a record holds a JSON number that cannot be written");
  }
}

}  // namespace

Expected<SpatialActor, std::string> visit_spatial_actor(const json::Value& value) {
  return read_actor(value);
}

Expected<SpatialRevisionEnvelope, std::string> visit_revision_envelope(const json::Value& value) {
  return framework::read_record(value, kEnvelopeSpec);
}

// Reads a list of commands despite the singular name, through the same list reader that the append
// input uses for its `commands`.
Expected<std::vector<SpatialCommand>, std::string> visit_spatial_command(const json::Value& value) {
  return framework::read_nested_list<kCommandSpec>(framework::FieldValue(value));
}

Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const json::Value& value) {
  return framework::read_record(value, kAppendInputSpec);
}

// Unlike the visit form this takes a changeable value, so parts such as a large snapshot can be
// moved out instead of copied. Treat the value as spent after the call.
Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(json::Value& value) {
  return framework::take_record(value, kAppendInputSpec);
}

Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const framework::Invocation& invocation, std::string_view key) {
  return framework::required_arg<SpatialRevisionAppendInput>(invocation, key);
}

// The invocation is changeable here for the same reason: read the argument once, and do not count
// on it afterwards.
Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(
    framework::Invocation& invocation, std::string_view key) {
  return framework::take_required_arg<SpatialRevisionAppendInput>(invocation, key);
}

SpatialResult<json::Value> parse_stored_json(std::string_view text) {
  auto value = json::parse_stored_json(text);
  // The parser's own message is dropped. Text that was stored and no longer parses is reported as
  // an integrity failure, not as bad input.
  if (!value) return unexpected(SpatialError(SpatialErrorCode::Integrity));
  return std::move(*value);
}

Expected<SpatialActor, std::string> deserialize_spatial_actor(std::string_view text) {
  json::ReadOptions options;
  // An object keeps one member per key once parsed, so a repeat such as
  // {"kind":"a","id":"x","id":"y"} has to be caught during parsing; visit_spatial_actor could no
  // longer see it.
  options.reject_duplicate_keys = true;
  auto value = json::read_json(text, options);
  if (!value) return unexpected(std::move(value.error().message));
  return visit_spatial_actor(*value);
}

// Appends to `out` and keeps what is there, which lets spatial_project_list build an array in one
// string. All thirteen keys are written whatever the project holds; one without an active revision
// id or hash shows null for them, while the revision number is an integer in any case.
void write_project_json(std::string& out, const SpatialProject& project) {
  out += '{';
  append_text_field(out, "id", project.id);
  out += ',';
  append_text_field(out, "ownerId", project.owner_id);
  out += ',';
  append_optional_text_field(out, "organizationId", project.organization_id);
  out += ',';
  append_text_field(out, "title", project.title);
  out += ',';
  append_text_field(out, "propertyProgram", project.property_program);
  out += ',';
  append_text_field(out, "locale", project.locale);
  out += ',';
  append_text_field(out, "displayUnit", project.display_unit);
  out += ',';
  append_optional_text_field(out, "activeRevisionId", project.active_revision_id);
  out += ',';
  append_optional_text_field(out, "activeRevisionHash", project.active_revision_hash);
  out += ',';
  append_integer_field(out, "activeRevisionNumber", project.active_revision_number);
  out += ',';
  append_text_field(out, "createdAt", project.created_at);
  out += ',';
  append_text_field(out, "updatedAt", project.updated_at);
  out += ',';
  append_optional_text_field(out, "deletedAt", project.deleted_at);
  out += '}';
}

void write_spatial_actor_json(std::string& out, const SpatialActor& actor) {
  out += '{';
  append_text_field(out, "kind", actor.kind);
  out += ',';
  append_text_field(out, "id", actor.id);
  out += '}';
}

namespace {

// With a snapshot text, that text goes in as it stands and `envelope.snapshot` is ignored. The
// text is neither parsed nor escaped, so it must be exactly one complete JSON value; otherwise the
// whole output is broken.
void write_envelope(std::string& out, const SpatialRevisionEnvelope& envelope,
                    const std::optional<std::string_view>& snapshot_text) {
  out += '{';
  append_text_field(out, "revisionId", envelope.revision_id);
  out += ',';
  append_text_field(out, "projectId", envelope.project_id);
  out += ',';
  append_integer_field(out, "revisionNumber", envelope.revision_number);
  out += ',';
  append_optional_text_field(out, "parentRevisionId", envelope.parent_revision_id);
  out += ',';
  append_optional_text_field(out, "parentContentHash", envelope.parent_content_hash);
  out += ',';
  append_integer_field(out, "schemaVersion", envelope.schema_version);
  out += ',';
  if (snapshot_text) {
    out += "\"snapshot\":";
    out += *snapshot_text;
  } else {
    append_value_field(out, "snapshot", envelope.snapshot);
  }
  // The snapshot branches end without a comma, so this piece brings its own. No ids give [] and
  // two give ["a","b"].
  out += ",\"orderedCommandIds\":[";
  for (std::size_t i = 0; i < envelope.ordered_command_ids.size(); ++i) {
    if (i > 0) out += ',';
    json::append_json_string(out, envelope.ordered_command_ids[i]);
  }
  out += "],";
  append_text_field(out, "verificationState", envelope.verification_state);
  out += ',';
  append_text_field(out, "provenanceDigest", envelope.provenance_digest);
  out += ',';
  append_text_field(out, "contentHash", envelope.content_hash);
  // The key is written by hand because its value is an object, which the field helpers for texts
  // and integers cannot write.
  out += ",\"author\":";
  write_spatial_actor_json(out, envelope.author);
  out += ',';
  append_text_field(out, "reason", envelope.reason);
  out += ',';
  append_text_field(out, "createdAt", envelope.created_at);
  out += '}';
}

std::string write_result(RevisionAppendResult&& result,
                         const std::optional<std::string_view>& snapshot_text) {
  // Moving the result into a local frees its contents, the parsed snapshot included, when this
  // function returns and not when the caller's object goes away. The caller must not read its
  // result afterwards.
  const RevisionAppendResult consumed = std::move(result);
  std::string out = "{\"revision\":";
  // An estimate that spares repeated growth while a large snapshot is copied: a text of 1000000
  // bytes reserves 1001024. Should the other fields need more than 1024 bytes, the string simply
  // grows.
  if (snapshot_text) out.reserve(1024 + snapshot_text->size());
  write_envelope(out, consumed.revision, snapshot_text);
  // The envelope ends with its own brace, so the two flags go beside it in the outer object, which
  // the last piece closes.
  out += consumed.replayed ? ",\"replayed\":true" : ",\"replayed\":false";
  out += consumed.active_revision_moved ? ",\"activeRevisionMoved\":true}"
                                        : ",\"activeRevisionMoved\":false}";
  return out;
}

}  // namespace

void write_revision_envelope_json(std::string& out, const SpatialRevisionEnvelope& envelope) {
  write_envelope(out, envelope, std::nullopt);
}

std::string write_append_result_json(RevisionAppendResult&& result) {
  return write_result(std::move(result), std::nullopt);
}

// For a caller that already has the snapshot as JSON text: it is copied and not written anew from
// the parsed value. The text has to belong to this revision, as nothing here compares it with the
// envelope.
std::string write_append_result_json(RevisionAppendResult&& result,
                                     std::string_view snapshot_text) {
  return write_result(std::move(result), snapshot_text);
}

// An exact match against the list, without trimming or change of case; an empty text is refused.
bool is_display_unit(std::string_view text) noexcept {
  for (const auto unit : kDisplayUnits) {
    if (unit == text) return true;
  }
  return false;
}

// Takes the text as it stands, so the hyphen in mixed-use is required and a capital letter fails.
// validate_project_create_input relies on this to keep other programs out of new projects.
bool is_property_program(std::string_view text) noexcept {
  for (const auto program : kPropertyPrograms) {
    if (program == text) return true;
  }
  return false;
}

}  // namespace vk::spatial
