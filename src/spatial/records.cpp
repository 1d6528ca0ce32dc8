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

using framework::assign;
using framework::ReadResult;
using framework::RecordField;
using framework::RecordForm;

constexpr std::array<RecordField, 2> kActorFields{{{"kind"}, {"id"}}};
constexpr std::array<RecordField, 14> kEnvelopeFields{{
    {"revisionId"},
    {"projectId"},
    {"revisionNumber"},
    {"parentRevisionId", true},
    {"parentContentHash", true},
    {"schemaVersion"},
    {"snapshot"},
    {"orderedCommandIds"},
    {"verificationState"},
    {"provenanceDigest"},
    {"contentHash"},
    {"author"},
    {"reason"},
    {"createdAt"},
}};
constexpr std::array<RecordField, 10> kCommandFields{{
    {"commandId"},
    {"idempotencyKey"},
    {"projectId"},
    {"deviceId"},
    {"baseRevisionHash", true},
    {"actor"},
    {"type"},
    {"schemaVersion"},
    {"payload"},
    {"payloadHash"},
}};
constexpr std::array<RecordField, 4> kAppendInputFields{{
    {"revision"},
    {"commands"},
    {"engineProvenance"},
    {"migrationReport", true},
}};

constexpr RecordForm kActorForm{"SpatialActor", kActorFields};
constexpr RecordForm kEnvelopeForm{"SpatialRevisionEnvelope", kEnvelopeFields};
constexpr RecordForm kCommandForm{"SpatialCommand", kCommandFields};
constexpr RecordForm kAppendInputForm{"SpatialRevisionAppendInput", kAppendInputFields};

constexpr std::array<std::string_view, 5> kDisplayUnits{"foot", "inch", "metre", "centimetre",
                                                        "millimetre"};
constexpr std::array<std::string_view, 13> kPropertyPrograms{
    "farm",      "plot",      "office",    "retail",      "campus",      "custom",       "factory",
    "apartment", "warehouse", "mixed-use", "residential", "hospitality", "institutional"};

// How a reader keeps a JSON value: a copy, or the value itself when the caller
// handed the whole input over (each field is visited once, so a value taken
// is never read again).
enum class Keep { Copy, Take };

void keep_value(const json::Value& value, json::Value& out, Keep keep) {
  if (keep == Keep::Take) {
    // The caller owns the input mutably; the reader's callbacks only see it const.
    out = std::move(const_cast<json::Value&>(value));
  } else {
    out = value;
  }
}

ReadResult<void> assign_value(const json::Value& value, json::Value& out, Keep keep) {
  keep_value(value, out, keep);
  return {};
}

ReadResult<void> assign_optional_value(const json::Value& value, std::optional<json::Value>& out,
                                       Keep keep) {
  if (value.is_null()) {
    out.reset();
  } else {
    out.emplace();
    keep_value(value, *out, keep);
  }
  return {};
}

ReadResult<SpatialCommand> read_command(const json::Value& value, Keep keep) {
  SpatialCommand command;
  auto read = framework::read_record(
      value, kCommandForm, [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        switch (index) {
          case 0:
            return assign(framework::read_text_value(field), command.command_id);
          case 1:
            return assign(framework::read_text_value(field), command.idempotency_key);
          case 2:
            return assign(framework::read_text_value(field), command.project_id);
          case 3:
            return assign(framework::read_text_value(field), command.device_id);
          case 4:
            return assign(framework::read_optional_text_value(field), command.base_revision_hash);
          case 5:
            return assign(visit_spatial_actor(field), command.actor);
          case 6:
            return assign(framework::read_text_value(field), command.type);
          case 7:
            return assign(framework::read_i64_value(field), command.schema_version);
          case 8:
            return assign_value(field, command.payload, keep);
          default:
            return assign(framework::read_text_value(field), command.payload_hash);
        }
      });
  if (!read) return unexpected(std::move(read.error()));
  return command;
}

void append_text_field(std::string& out, std::string_view key, std::string_view text) {
  json::append_json_string(out, key);
  out += ':';
  json::append_json_string(out, text);
}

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

void append_integer_field(std::string& out, std::string_view key, std::int64_t value) {
  json::append_json_string(out, key);
  out += ':';
  out += std::to_string(value);
}

void append_value_field(std::string& out, std::string_view key, const json::Value& value) {
  json::append_json_string(out, key);
  out += ':';
  if (!json::append_compact_json(out, value)) {
    fatal("a record holds a JSON number that cannot be written");
  }
}

}  // namespace

Expected<SpatialActor, std::string> visit_spatial_actor(const json::Value& value) {
  SpatialActor actor;
  auto read = framework::read_record(
      value, kActorForm, [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        return assign(framework::read_text_value(field), index == 0 ? actor.kind : actor.id);
      });
  if (!read) return unexpected(std::move(read.error()));
  return actor;
}

namespace {

Expected<SpatialRevisionEnvelope, std::string> read_envelope(const json::Value& value, Keep keep) {
  SpatialRevisionEnvelope envelope;
  auto read = framework::read_record(
      value, kEnvelopeForm, [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        switch (index) {
          case 0:
            return assign(framework::read_text_value(field), envelope.revision_id);
          case 1:
            return assign(framework::read_text_value(field), envelope.project_id);
          case 2:
            return assign(framework::read_i64_value(field), envelope.revision_number);
          case 3:
            return assign(framework::read_optional_text_value(field), envelope.parent_revision_id);
          case 4:
            return assign(framework::read_optional_text_value(field), envelope.parent_content_hash);
          case 5:
            return assign(framework::read_i64_value(field), envelope.schema_version);
          case 6:
            return assign_value(field, envelope.snapshot, keep);
          case 7:
            return assign(framework::read_text_list_value(field), envelope.ordered_command_ids);
          case 8:
            return assign(framework::read_text_value(field), envelope.verification_state);
          case 9:
            return assign(framework::read_text_value(field), envelope.provenance_digest);
          case 10:
            return assign(framework::read_text_value(field), envelope.content_hash);
          case 11:
            return assign(visit_spatial_actor(field), envelope.author);
          case 12:
            return assign(framework::read_text_value(field), envelope.reason);
          default:
            return assign(framework::read_text_value(field), envelope.created_at);
        }
      });
  if (!read) return unexpected(std::move(read.error()));
  return envelope;
}

Expected<std::vector<SpatialCommand>, std::string> read_commands(const json::Value& value,
                                                                 Keep keep) {
  return framework::read_list_value<SpatialCommand>(
      value, [keep](const json::Value& element) { return read_command(element, keep); });
}

Expected<SpatialRevisionAppendInput, std::string> read_append_input(const json::Value& value,
                                                                    Keep keep) {
  SpatialRevisionAppendInput input;
  auto read = framework::read_record(
      value, kAppendInputForm,
      [&](std::size_t index, const json::Value& field) -> ReadResult<void> {
        switch (index) {
          case 0:
            return assign(read_envelope(field, keep), input.revision);
          case 1:
            return assign(read_commands(field, keep), input.commands);
          case 2:
            return assign_value(field, input.engine_provenance, keep);
          default:
            return assign_optional_value(field, input.migration_report, keep);
        }
      });
  if (!read) return unexpected(std::move(read.error()));
  return input;
}

}  // namespace

Expected<SpatialRevisionEnvelope, std::string> visit_revision_envelope(const json::Value& value) {
  return read_envelope(value, Keep::Copy);
}

Expected<std::vector<SpatialCommand>, std::string> visit_spatial_command(const json::Value& value) {
  return read_commands(value, Keep::Copy);
}

Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const json::Value& value) {
  return read_append_input(value, Keep::Copy);
}

Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(json::Value& value) {
  return read_append_input(value, Keep::Take);
}

Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const framework::Invocation& invocation, std::string_view key) {
  return framework::required_arg<SpatialRevisionAppendInput>(invocation, key);
}

Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(
    framework::Invocation& invocation, std::string_view key) {
  return framework::take_required_arg<SpatialRevisionAppendInput>(invocation, key);
}

SpatialResult<json::Value> parse_stored_json(std::string_view text) {
  auto value = json::parse_stored_json(text);
  if (!value) return unexpected(SpatialError(SpatialErrorCode::Integrity));
  return std::move(*value);
}

Expected<SpatialActor, std::string> deserialize_spatial_actor(std::string_view text) {
  json::ReadOptions options;
  options.reject_duplicate_keys = true;
  auto value = json::read_json(text, options);
  if (!value) return unexpected(std::move(value.error().message));
  return visit_spatial_actor(*value);
}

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
  const RevisionAppendResult consumed = std::move(result);
  std::string out = "{\"revision\":";
  if (snapshot_text) out.reserve(1024 + snapshot_text->size());
  write_envelope(out, consumed.revision, snapshot_text);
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

std::string write_append_result_json(RevisionAppendResult&& result,
                                     std::string_view snapshot_text) {
  return write_result(std::move(result), snapshot_text);
}

bool is_display_unit(std::string_view text) noexcept {
  for (const auto unit : kDisplayUnits) {
    if (unit == text) return true;
  }
  return false;
}

bool is_property_program(std::string_view text) noexcept {
  for (const auto program : kPropertyPrograms) {
    if (program == text) return true;
  }
  return false;
}

std::optional<SpatialProject> next_project_row(store::Statement& cursor,
                                               std::optional<store::StoreError>& error) {
  auto row = cursor.step();
  if (!row) {
    error = store::store_error_from_sqlite(row.error());
    return std::nullopt;
  }
  if (!*row) return std::nullopt;
  auto project = store::map_project_row(store::RowReader(cursor));
  if (!project) {
    error = store::store_error_from_sqlite(project.error());
    return std::nullopt;
  }
  return std::move(*project);
}

}  // namespace vk::spatial
