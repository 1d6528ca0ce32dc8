// Every input record's table against its members: each key, and each array
// position, must land in the member of that name. Values are chosen so that
// any two fields of the same type differ, which a swapped table would show.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "spatial/artifact_put.hpp"
#include "spatial/projects.hpp"
#include "spatial/records.hpp"
#include "spatial/recovery.hpp"

namespace vk::spatial {
namespace {

using json::Value;
using Fields = std::vector<std::pair<std::string, Value>>;

// Reads `fields` (record order) as an object and as an array, and gives each
// read record's members in record order.
template <class Record>
void expect_fields_land(const char* name, const Fields& fields,
                        Expected<Record, std::string> (*read)(const Value&),
                        const std::function<Value(const Record&)>& members) {
  // One pass over `fields` fills both input forms and the expected values, so the array form's
  // order is the order of `fields`. The list must follow the record order, or the array form fails
  // even where the reader is right.
  Value object = Value::object();
  Value array = Value::array();
  Value expected = Value::array();
  for (const auto& [key, value] : fields) {
    object[key] = value;
    array.push_back(value);
    expected.push_back(value);
  }
  for (const auto& [form, input] : {std::pair{"object", object}, std::pair{"array", array}}) {
    auto record = read(input);
    // In a void helper the assertion returns from the helper alone. A form that fails to read
    // skips the rest of this record, while the calling test goes on to the next one.
    ASSERT_TRUE(record) << name << " as " << form << ": " << record.error();
    // `members` must list the members in the same order as `fields`. Two swapped members then show
    // as two differing positions.
    EXPECT_EQ(members(*record), expected) << name << " as " << form;
  }
}

// An absent optional becomes null instead of being left out, so the values after it keep their
// positions in the compared array.
Value optional_text(const std::optional<std::string>& text) {
  return text ? Value(*text) : Value(nullptr);
}

// The pair form matches how the nested actors are written in the inputs below, so the two compare
// equal without conversion.
Value actor_value(const SpatialActor& actor) { return Value::array({actor.kind, actor.id}); }

// The order here must stay in step with `envelope_array` and with the key list in the test, since
// the comparison goes by position.
Value envelope_value(const SpatialRevisionEnvelope& r) {
  return Value::array({r.revision_id, r.project_id, r.revision_number,
                       optional_text(r.parent_revision_id), optional_text(r.parent_content_hash),
                       r.schema_version, r.snapshot, r.ordered_command_ids, r.verification_state,
                       r.provenance_digest, r.content_hash, actor_value(r.author), r.reason,
                       r.created_at});
}

Value command_value(const SpatialCommand& c) {
  return Value::array({c.command_id, c.idempotency_key, c.project_id, c.device_id,
                       optional_text(c.base_revision_hash), actor_value(c.actor), c.type,
                       c.schema_version, c.payload, c.payload_hash});
}

// Most values carry their own position, counted from one: "r5" is fifth, and the two integers are
// 3 and 6. A misplaced value in a failure message therefore tells which field it came from.
Value envelope_array() {
  return Value::array({"r1",
                       "r2",
                       3,
                       "r4",
                       "r5",
                       6,
                       {{"r", 7}},
                       {"r8"},
                       "r9",
                       "r10",
                       "r11",
                       Value::array({"k", "i"}),
                       "r13",
                       "r14"});
}

// The optional `baseRevisionHash` gets a real value here, so a reader that dropped it would give
// null where "c5" is expected.
Fields command_fields() {
  return {{"commandId", "c1"},   {"idempotencyKey", "c2"},   {"projectId", "c3"},
          {"deviceId", "c4"},    {"baseRevisionHash", "c5"}, {"actor", Value::array({"k", "i"})},
          {"type", "c7"},        {"schemaVersion", 8},       {"payload", {{"c", 9}}},
          {"payloadHash", "c10"}};
}

TEST(RecordTables, EveryInputRecordReadsEachFieldIntoItsOwnMember) {
  expect_fields_land<SpatialActor>("SpatialActor", {{"kind", "k"}, {"id", "i"}},
                                   visit_spatial_actor, actor_value);

  const Value envelope = envelope_array();
  Fields envelope_fields;
  // The number of pairs collected so far is the index of the next value. With three pairs stored,
  // "parentRevisionId" takes `envelope[3]`, which is "r4". The keys must be in record order and
  // match the array in number.
  for (const char* key :
       {"revisionId", "projectId", "revisionNumber", "parentRevisionId", "parentContentHash",
        "schemaVersion", "snapshot", "orderedCommandIds", "verificationState", "provenanceDigest",
        "contentHash", "author", "reason", "createdAt"})
    envelope_fields.emplace_back(key, envelope[envelope_fields.size()]);
  expect_fields_land<SpatialRevisionEnvelope>("SpatialRevisionEnvelope", envelope_fields,
                                              visit_revision_envelope, envelope_value);

  expect_fields_land<SpatialCommand>(
      "SpatialCommand", command_fields(),
      +[](const Value& value) -> Expected<SpatialCommand, std::string> {
        // `visit_spatial_command` reads a list of commands, so the single record is wrapped in a
        // one-element array and taken out again below.
        auto list = visit_spatial_command(Value::array({value}));
        if (!list) return unexpected(list.error());
        return std::move(list->at(0));
      },
      command_value);

  // The nested command is given as an array in both outer forms, so only the outer record's form
  // changes between the two reads.
  Value command = Value::array();
  for (const auto& [key, value] : command_fields()) command.push_back(value);
  expect_fields_land<SpatialRevisionAppendInput>(
      "SpatialRevisionAppendInput",
      {{"revision", envelope},
       {"commands", Value::array({command})},
       {"engineProvenance", {{"e", 3}}},
       {"migrationReport", {{"m", 4}}}},
      visit_revision_append_input, [](const SpatialRevisionAppendInput& input) {
        Value commands = Value::array();
        for (const auto& c : input.commands) commands.push_back(command_value(c));
        // A report lost by the reader would come out as a default value here and differ from the
        // expected object holding 4.
        return Value::array({envelope_value(input.revision), commands, input.engine_provenance,
                             input.migration_report.value_or(Value())});
      });

  // All eight fields are text, so only their distinct values can reveal a swap: exchanging locale
  // and display unit would put "p7" where "p6" is expected.
  expect_fields_land<SpatialProjectCreateInput>(
      "SpatialProjectCreateInput",
      {{"projectId", "p1"},
       {"ownerId", "p2"},
       {"organizationId", "p3"},
       {"title", "p4"},
       {"propertyProgram", "p5"},
       {"locale", "p6"},
       {"displayUnit", "p7"},
       {"createdAt", "p8"}},
      visit_project_create_input, [](const SpatialProjectCreateInput& p) {
        return Value::array({p.project_id, p.owner_id, optional_text(p.organization_id), p.title,
                             p.property_program, p.locale, p.display_unit, p.created_at});
      });

  expect_fields_land<ArtifactPutInput>(
      "ArtifactPutInput",
      {{"artifactId", "a1"},
       {"ownerId", "a2"},
       {"projectId", "a3"},
       {"revisionId", "a4"},
       {"kind", "a5"},
       {"label", "a6"},
       {"payload", {{"a", 7}}},
       {"engineVersion", "a8"},
       {"engineProvenance", {{"a", 9}}},
       {"createdAt", "a10"}},
      deserialize_artifact_put_input, [](const ArtifactPutInput& a) {
        // The payload is dereferenced so that its content is compared. It and the engine
        // provenance are both objects, told apart by the numbers 7 and 9.
        return Value::array({a.artifact_id, a.owner_id, a.project_id, a.revision_id, a.kind,
                             a.label, *a.payload, a.engine_version, a.engine_provenance,
                             a.created_at});
      });

  // Shared by the next two checks: the record on its own, and the same record nested in the
  // recovery envelope.
  const auto kdf_value = [](const RecoveryKdf& k) {
    return Value::array({k.algorithm, k.memory_kib, k.iterations, k.parallelism});
  };
  expect_fields_land<RecoveryKdf>(
      "RecoveryKdf", {{"algorithm", "k1"}, {"memoryKib", 2}, {"iterations", 3}, {"parallelism", 4}},
      visit_recovery_kdf, kdf_value);
  expect_fields_land<RecoveryEnvelope>(
      "RecoveryEnvelope",
      {{"version", 1},
       {"kdf", Value::array({"k1", 2, 3, 4})},
       {"salt", "e3"},
       {"nonce", "e4"},
       {"ciphertext", "e5"}},
      visit_recovery_envelope, [&](const RecoveryEnvelope& e) {
        // `kdf_value` is captured by reference, which is sound because the callback runs only
        // during this call.
        return Value::array({e.version, kdf_value(e.kdf), e.salt, e.nonce, e.ciphertext});
      });
}

}  // namespace
}  // namespace vk::spatial
