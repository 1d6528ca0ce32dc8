/*
 * Decides whether a stored migration artifact, already decrypted, carries a given legacy source.
 * It parses the stored JSON texts, passes their fields through the metadata binding that the put
 * uses, then compares owner, project and the source itself. Every refusal is a plain false, and
 * nothing is read from the store.
 */
#include "spatial/migration/artifact_evidence.hpp"

#include <string>

#include "json/compare.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/legacy_sources.hpp"
#include "spatial/records.hpp"

namespace vk::migration {
namespace {

bool text_member_is(const json::Value& object, std::string_view key, std::string_view expected) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() &&
         found->get_ref<const std::string&>() == expected;
}

}  // namespace

bool check_migration_artifact_evidence(std::string_view owner_id,
                                       std::string_view inventory_checksum,
                                       std::string_view project_id,
                                       const store::StoredArtifact& artifact,
                                       const json::Value& payload,
                                       const LegacySourceResult& source) {
  const auto manifest = spatial::parse_stored_json(artifact.storage_manifest_json);
  const auto provenance = spatial::parse_stored_json(artifact.engine_provenance_json);
  // The order matters: the label is read only once the manifest has parsed and is known to hold
  // exactly that key.
  if (!manifest || !provenance || !check_exact_object_keys(*manifest, {"label"}) ||
      !manifest->at("label").is_string())
    return false;
  // The struct borrows from `manifest` and `provenance`, so both must outlive it.
  const MigrationArtifactFields fields{artifact.kind,
                                       manifest->at("label").get_ref<const std::string&>(),
                                       artifact.engine_version, payload, *provenance};
  if (!check_migration_artifact_metadata(inventory_checksum, fields)) return false;
  if (artifact.owner_id != owner_id || artifact.project_id != project_id) return false;
  // The binding accepts a consistent payload of any fitting registry key; this ties it to
  // `source`, so an artifact of another source fails here.
  if (!payload.is_object() || !text_member_is(payload, "sourceKey", source.source_key) ||
      !text_member_is(payload, "sourceChecksum", source.source_checksum) ||
      !text_member_is(payload, "parsedStatus", parsed_status_text(source.parsed_status)) ||
      !text_member_is(payload, "role", source.role) || !source.parsed_content)
    return false;
  const auto value = payload.find("value");
  return value != payload.end() && json::json_values_equal(*value, *source.parsed_content);
}

}  // namespace vk::migration
