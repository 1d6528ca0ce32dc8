#include "spatial/migration/import_verification.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spatial/artifacts.hpp"
#include "spatial/migration/artifact_commands.hpp"
#include "spatial/migration/artifact_evidence.hpp"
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
  if (!check_migration_artifact_evidence(owner_id, inventory_checksum, *run.project_id,
                                         opened->first, opened->second.get(), *source))
    return unexpected(kIntegrity);
  return {};
}

}  // namespace

// In order:
//  - the items, read in registry order: as many as `sources`, every source
//    matched by an item of its key and checksum, and the run has a project;
//  - each IMPORTED item: a destination that reads as JSON; when it names an
//    "artifactId" text, that artifact on the run's migration path
//    (REVISIONS_IMPORTED to VERIFIED), or at LEGACY_HIDDEN as the owner's
//    visible artifact, since the project is no longer hidden then; decrypted
//    with the run's current project key or, at LEGACY_HIDDEN, with the
//    envelope of its own key version (a rotation may have followed); its
//    source among `sources` by key and checksum; and its evidence.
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
