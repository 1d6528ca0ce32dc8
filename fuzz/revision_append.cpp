// Fuzz entry: the arguments of a revision append ({"ownerId", "projectId",
// "input"}, as the command receives them) read and validated up to the point
// where the append would touch the database. Inputs rarely carry the right
// digests, so each input is validated twice: as given, and repaired (its
// payload hashes, provenance digest and content hash recomputed), which takes
// it past the digest comparisons to every other rule.
// Properties: the copying and the taking reader agree; an input that passes
// as given needs no repair; an input that passes has rows to store, and its
// revision envelope, written as the interface receives it, reads back the
// same.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "fuzz_check.hpp"
#include "json/canonical.hpp"
#include "json/compare.hpp"
#include "json/reader.hpp"
#include "spatial/records.hpp"
#include "spatial/revision_validation.hpp"
#include "spatial/revisions.hpp"
#include "spatial/snapshot_digest.hpp"

namespace {

using vk::json::Value;
namespace spatial = vk::spatial;

bool same(const spatial::SpatialActor& a, const spatial::SpatialActor& b) {
  return !spatial::actors_differ(a, b);
}

bool same(const spatial::SpatialRevisionEnvelope& a, const spatial::SpatialRevisionEnvelope& b) {
  return a.revision_id == b.revision_id && a.project_id == b.project_id &&
         a.revision_number == b.revision_number && a.parent_revision_id == b.parent_revision_id &&
         a.parent_content_hash == b.parent_content_hash && a.schema_version == b.schema_version &&
         vk::json::json_values_equal(a.snapshot, b.snapshot) &&
         a.ordered_command_ids == b.ordered_command_ids &&
         a.verification_state == b.verification_state &&
         a.provenance_digest == b.provenance_digest && a.content_hash == b.content_hash &&
         same(a.author, b.author) && a.reason == b.reason && a.created_at == b.created_at;
}

bool same(const spatial::SpatialCommand& a, const spatial::SpatialCommand& b) {
  return a.command_id == b.command_id && a.idempotency_key == b.idempotency_key &&
         a.project_id == b.project_id && a.device_id == b.device_id &&
         a.base_revision_hash == b.base_revision_hash && same(a.actor, b.actor) &&
         a.type == b.type && a.schema_version == b.schema_version &&
         vk::json::json_values_equal(a.payload, b.payload) && a.payload_hash == b.payload_hash;
}

bool same(const spatial::SpatialRevisionAppendInput& a,
          const spatial::SpatialRevisionAppendInput& b) {
  if (!same(a.revision, b.revision) || a.commands.size() != b.commands.size() ||
      !vk::json::json_values_equal(a.engine_provenance, b.engine_provenance) ||
      a.migration_report.has_value() != b.migration_report.has_value()) {
    return false;
  }
  if (a.migration_report && !vk::json::json_values_equal(*a.migration_report, *b.migration_report))
    return false;
  for (std::size_t i = 0; i < a.commands.size(); ++i) {
    if (!same(a.commands[i], b.commands[i])) return false;
  }
  return true;
}

// Recomputes every digest the input carries, where it can be computed.
void repair(spatial::SpatialRevisionAppendInput& input) {
  for (spatial::SpatialCommand& command : input.commands) {
    if (auto hash = vk::json::canonical_sha256_hex(command.payload)) command.payload_hash = *hash;
  }
  spatial::SpatialRevisionEnvelope& revision = input.revision;
  if (auto provenance = spatial::compute_provenance_digest(revision.snapshot)) {
    revision.provenance_digest = *provenance;
  }
  std::optional<std::string_view> parent;
  if (revision.parent_content_hash) parent = *revision.parent_content_hash;
  if (auto content =
          spatial::compute_content_hash(parent, revision.snapshot, revision.ordered_command_ids,
                                        revision.verification_state, revision.provenance_digest)) {
    revision.content_hash = *content;
  }
}

std::string text_member(const Value& args, const char* key, const char* otherwise) {
  const auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : otherwise;
}

void check_accepted(spatial::SpatialRevisionAppendInput input) {
  std::string written;
  spatial::write_revision_envelope_json(written, input.revision);
  const auto value = vk::json::read_json(written);
  VK_FUZZ_CHECK(value.has_value());
  const auto envelope = spatial::visit_revision_envelope(*value);
  VK_FUZZ_CHECK(envelope && same(*envelope, input.revision));

  const std::size_t commands = input.commands.size();
  const std::string revision_id = input.revision.revision_id;
  const auto rows = spatial::prepare_revision_rows(std::move(input));
  VK_FUZZ_CHECK(rows.has_value());
  VK_FUZZ_CHECK(rows->id == revision_id && rows->commands.size() == commands);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto args = vk::json::read_json(vk::fuzz::as_text(data, size));
  if (!args || !args->is_object()) return 0;
  const auto input_value = args->find("input");
  if (input_value == args->end()) return 0;
  const std::string owner = text_member(*args, "ownerId", "owner-7");
  const std::string project = text_member(*args, "projectId", "prj-0001");

  const auto visited = spatial::visit_revision_append_input(*input_value);
  Value handed_over = *input_value;
  auto taken = spatial::take_revision_append_input(handed_over);
  VK_FUZZ_CHECK(visited.has_value() == taken.has_value());
  if (!visited) {
    VK_FUZZ_CHECK(visited.error() == taken.error());
    return 0;
  }
  VK_FUZZ_CHECK(same(*visited, *taken));

  const bool valid = spatial::validate_revision_append(owner, project, *visited).has_value();
  spatial::SpatialRevisionAppendInput repaired = *visited;
  repair(repaired);
  if (valid) {
    VK_FUZZ_CHECK(same(repaired, *visited));
    check_accepted(std::move(*taken));
    return 0;
  }
  if (spatial::validate_revision_append(owner, project, repaired)) {
    check_accepted(std::move(repaired));
  }
  return 0;
}
