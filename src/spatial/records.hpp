#pragma once
// The JSON records the spatial commands exchange with the interface about
// projects and revisions, their readers and writers, and the readers of
// stored revision data.
//
// Readers check shape only (keys, types, array lengths); the value rules run
// afterwards. A record is read from an object with known keys or from the
// array of its values in record order (value_reader.hpp has the exact failure
// texts). Writers append compact JSON: fields in record order, absent
// optional fields as null, JSON values with their keys in ascending byte
// order and numbers in the form they were read in.
//
// All functions are pure and re-entrant.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "framework/params.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::spatial {

// Built from a database row only, never read from the interface.
using SpatialProject = store::SpatialProject;

// Who made a revision or a command.
struct SpatialActor {
  std::string kind;
  std::string id;
};

// One revision of a project's chain.
struct SpatialRevisionEnvelope {
  std::string revision_id;
  std::string project_id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  json::Value snapshot;
  std::vector<std::string> ordered_command_ids;
  std::string verification_state;
  std::string provenance_digest;
  std::string content_hash;
  SpatialActor author;
  std::string reason;
  std::string created_at;
};

// One edit that led from the parent revision to this one.
struct SpatialCommand {
  std::string command_id;
  std::string idempotency_key;
  std::string project_id;
  std::string device_id;
  std::optional<std::string> base_revision_hash;
  SpatialActor actor;
  std::string type;
  std::int64_t schema_version = 0;
  json::Value payload;
  std::string payload_hash;
};

// The `input` argument of a revision append.
struct SpatialRevisionAppendInput {
  SpatialRevisionEnvelope revision;
  std::vector<SpatialCommand> commands;
  json::Value engine_provenance;
  std::optional<json::Value> migration_report;
};

// The answer of a revision append.
struct RevisionAppendResult {
  SpatialRevisionEnvelope revision;
  bool replayed = false;
  bool active_revision_moved = false;
};

// Readers from a JSON value; the failure is the reader's text.
[[nodiscard]] Expected<SpatialActor, std::string> visit_spatial_actor(const json::Value& value);
[[nodiscard]] Expected<SpatialRevisionEnvelope, std::string> visit_revision_envelope(
    const json::Value& value);
// The value must be an array, each element one command.
[[nodiscard]] Expected<std::vector<SpatialCommand>, std::string> visit_spatial_command(
    const json::Value& value);
[[nodiscard]] Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const json::Value& value);
// The same reader, taking the snapshot, payloads, engine provenance and
// migration report over from `value` instead of copying them (those members of
// `value` are left null); failures are the same texts.
[[nodiscard]] Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(
    json::Value& value);

// Reads the argument `key` of the invocation ("input" for the revision
// commands). A missing key or an unreadable record gives the framework's
// invalid-arguments text, whose last part is the reader's text.
[[nodiscard]] Expected<SpatialRevisionAppendInput, std::string> visit_revision_append_input(
    const framework::Invocation& invocation, std::string_view key);
// As above, taking the large values over from the invocation's arguments.
[[nodiscard]] Expected<SpatialRevisionAppendInput, std::string> take_revision_append_input(
    framework::Invocation& invocation, std::string_view key);

// A stored JSON column as a value: exactly one JSON value, nested at most 128
// deep, with only white space around it. Anything else is INTEGRITY.
[[nodiscard]] SpatialResult<json::Value> parse_stored_json(std::string_view text);

// A stored author: an object or two-element array as `visit_spatial_actor`
// reads it, where additionally a key given twice fails ("duplicate field").
// Callers report a failure as INTEGRITY.
[[nodiscard]] Expected<SpatialActor, std::string> deserialize_spatial_actor(std::string_view text);

// Writers. They cannot fail on records whose JSON values came from a reader
// (a non-finite number is a broken invariant).
void write_project_json(std::string& out, const SpatialProject& project);
void write_spatial_actor_json(std::string& out, const SpatialActor& actor);
void write_revision_envelope_json(std::string& out, const SpatialRevisionEnvelope& envelope);
[[nodiscard]] std::string write_append_result_json(RevisionAppendResult&& result);
// As above, with `snapshot_text` written in place of the envelope's snapshot:
// for a snapshot whose compact text is already at hand (the envelope's own
// snapshot is then not read).
[[nodiscard]] std::string write_append_result_json(RevisionAppendResult&& result,
                                                   std::string_view snapshot_text);

// "foot", "inch", "metre", "centimetre", "millimetre", byte for byte.
[[nodiscard]] bool is_display_unit(std::string_view text) noexcept;
// One of the thirteen property programs ("farm" ... "institutional"), byte for byte.
[[nodiscard]] bool is_property_program(std::string_view text) noexcept;

}  // namespace vk::spatial

namespace vk::framework {

template <>
struct ArgReader<spatial::SpatialRevisionAppendInput> {
  static Expected<spatial::SpatialRevisionAppendInput, std::string> read(
      const nlohmann::json& value) {
    return spatial::visit_revision_append_input(value);
  }
  static Expected<spatial::SpatialRevisionAppendInput, std::string> take(nlohmann::json& value) {
    return spatial::take_revision_append_input(value);
  }
};

}  // namespace vk::framework
