#include "spatial/migration/import_verification.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/compare.hpp"
#include "spatial/artifact_put.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/command_frame.hpp"
#include "spatial/records.hpp"
#include "store/migration_stage.hpp"

namespace vk::migration {
namespace {

using spatial::kConflict;
using spatial::kIntegrity;
using store::MigrationStage;

constexpr std::string_view kImported = "IMPORTED";

const std::string* text_member(const json::Value& object, std::string_view key) noexcept {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? &found->get_ref<const std::string&>()
                                                     : nullptr;
}

// The present source of this key and checksum; none when the backup holds
// no such source.
const LegacySourceResult* source_of(std::span<const LegacySourceResult> sources,
                                    std::string_view key, std::string_view checksum) noexcept {
  for (const LegacySourceResult& source : sources) {
    if (source.source_key == key && source.source_checksum == checksum) return &source;
  }
  return nullptr;
}

// The items are the backup's present sources, one each.
SpatialResult<void> check_items_match_sources(const std::vector<store::MigrationItem>& items,
                                              std::span<const LegacySourceResult> sources,
                                              const store::MigrationRun& run) {
  if (items.size() != sources.size() || !run.project_id) return unexpected(kConflict);
  for (const LegacySourceResult& source : sources) {
    bool matched = false;
    for (const store::MigrationItem& item : items) {
      if (item.source_key == source.source_key && item.source_checksum == source.source_checksum) {
        matched = true;
        break;
      }
    }
    if (!matched) return unexpected(kConflict);
  }
  return {};
}

// The artifact an item names with its decrypted payload: through the run's
// migration path, or at LEGACY_HIDDEN as a visible artifact opened with the
// envelope of its own key version.
SpatialResult<std::pair<spatial::StoredArtifact, json::SecretValue>> open_named_artifact(
    const SpatialRepository& repository, std::string_view owner_id,
    std::string_view inventory_checksum, const store::MigrationRun& run,
    std::string_view artifact_id) {
  const bool hidden = run.stage == MigrationStage::LegacyHidden;
  auto stored = from_store(check_migration_artifact_stage(repository, owner_id, run.id,
                                                          inventory_checksum, artifact_id));
  if (!stored) return unexpected(stored.error());
  if (!*stored && hidden) {
    stored = from_store(spatial::load_artifact_row(repository, owner_id, artifact_id));
    if (!stored) return unexpected(stored.error());
  }
  if (!*stored) return unexpected(kConflict);
  spatial::StoredArtifact& row = **stored;

  if (hidden) {
    auto payload = spatial::decrypt_artifact(repository, row);
    if (!payload) return unexpected(payload.error());
    return std::pair{std::move(row), std::move(*payload)};
  }
  auto envelope = from_store(load_migration_project_key(repository, owner_id, run.id,
                                                        inventory_checksum, *run.project_id));
  if (!envelope) return unexpected(envelope.error());
  if (!*envelope) return unexpected(kIntegrity);
  auto payload = spatial::decrypt_artifact_payload(repository.root_key.span(), row, **envelope);
  if (!payload) return unexpected(payload.error());
  return std::pair{std::move(row), std::move(*payload)};
}

SpatialResult<void> verify_item(const SpatialRepository& repository, std::string_view owner_id,
                                std::string_view inventory_checksum, const store::MigrationRun& run,
                                std::span<const LegacySourceResult> sources,
                                const store::MigrationItem& item) {
  if (item.status != kImported) return {};
  if (!item.destination_json) return unexpected(kConflict);
  auto destination = spatial::parse_stored_json(*item.destination_json);
  if (!destination) return unexpected(destination.error());
  // An imported revision is the stage prerequisites' to check.
  const std::string* artifact_id =
      destination->is_object() ? text_member(*destination, "artifactId") : nullptr;
  if (!artifact_id) return {};

  auto opened = open_named_artifact(repository, owner_id, inventory_checksum, run, *artifact_id);
  if (!opened) return unexpected(opened.error());
  const LegacySourceResult* source = source_of(sources, item.source_key, item.source_checksum);
  if (!source) return unexpected(kConflict);
  if (!migration_artifact_carries_source(opened->first, std::move(opened->second), *source,
                                         owner_id, *run.project_id, inventory_checksum))
    return unexpected(kIntegrity);
  return {};
}

}  // namespace

bool migration_artifact_carries_source(const spatial::StoredArtifact& row,
                                       json::SecretValue payload, const LegacySourceResult& source,
                                       std::string_view owner_id, std::string_view project_id,
                                       std::string_view inventory_checksum) {
  auto manifest = spatial::parse_stored_json(row.storage_manifest_json);
  if (!manifest || !check_exact_object_keys(*manifest, {"label"})) return false;
  const std::string* label = text_member(*manifest, "label");
  if (!label) return false;
  auto provenance = spatial::parse_stored_json(row.engine_provenance_json);
  if (!provenance) return false;

  spatial::ArtifactPutInput input;
  input.artifact_id = row.id;
  input.owner_id = row.owner_id;
  input.project_id = row.project_id;
  input.revision_id = row.revision_id;
  input.kind = row.kind;
  input.label = *label;
  input.payload = std::move(payload);
  input.engine_version = row.engine_version;
  input.engine_provenance = std::move(*provenance);
  input.created_at = row.created_at;
  if (!check_migration_artifact_metadata(inventory_checksum, input) || input.owner_id != owner_id ||
      input.project_id != project_id)
    return false;

  const json::Value& carried = *input.payload;
  if (!carried.is_object()) return false;
  const std::string* key = text_member(carried, "sourceKey");
  const std::string* checksum = text_member(carried, "sourceChecksum");
  const std::string* status = text_member(carried, "parsedStatus");
  const std::string* role = text_member(carried, "role");
  if (!key || *key != source.source_key || !checksum || *checksum != source.source_checksum ||
      !status || *status != parsed_status_text(source.parsed_status) || !role ||
      *role != source.role)
    return false;
  const auto value = carried.find("value");
  return value != carried.end() && source.parsed_content &&
         json::json_values_equal(*value, *source.parsed_content);
}

SpatialResult<void> verify_migration_import(const SpatialRepository& repository,
                                            std::string_view owner_id,
                                            std::string_view inventory_checksum,
                                            const store::MigrationRun& run,
                                            std::span<const LegacySourceResult> sources) {
  auto items = read_store(repository, [&](store::Connection& connection) {
    return store::load_migration_items_in_source_order(connection, owner_id, run.id);
  });
  if (!items) return unexpected(items.error());
  if (auto matched = check_items_match_sources(*items, sources, run); !matched) return matched;
  for (const store::MigrationItem& item : *items) {
    if (auto verified = verify_item(repository, owner_id, inventory_checksum, run, sources, item);
        !verified)
      return verified;
  }
  return {};
}

}  // namespace vk::migration
