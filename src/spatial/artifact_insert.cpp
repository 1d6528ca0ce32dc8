#include "spatial/artifact_insert.hpp"

#include <cstdint>
#include <optional>
#include <utility>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "store/local_store.hpp"
#include "store/migration_queries.hpp"
#include "store/migration_rows.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

namespace vk::spatial {
namespace {

using store::StoredArtifact;
using store::StoreResult;

store::StoreError not_found() {
  return store::StoreError::make(store::StoreErrorKind::NotFound, store::msg::kNotFound);
}

const json::Value* member(const json::Value& object, std::string_view key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// get<> on a value already known to be a number converts and cannot throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
bool is_unsigned_one(const json::Value* value) noexcept {
  return value && value->is_number() && json::number_form(*value) == json::NumberForm::Unsigned &&
         value->get<std::uint64_t>() == 1;
}

bool is_hex_checksum(std::string_view text) noexcept {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::optional<std::string_view> kind_of_role(std::string_view role) noexcept {
  if (role == "ATTACHMENT") return "LEGACY_ATTACHMENT";
  if (role == "REFERENCED_ARTIFACT") return "LEGACY_REFERENCE";
  if (role == "ALTERNATE_GEOMETRY") return "RECOVERY";
  return std::nullopt;
}

// The row carries migration metadata that binds it to the context's run and
// to a legacy source of a kind it may become: a provenance object of exactly
// "migrationVersion" (the unsigned 1), "inventoryChecksum" (the run's),
// "sourceKey" (a legacy source whose role maps to the row's kind) and
// "sourceChecksum" (64 lower-case hex digits), and the migration engine
// version. Checked before the store lock, since it needs no stored data.
bool migration_metadata_binds(const StoredArtifact& row,
                              const ArtifactMigrationContext& migration) {
  auto provenance = json::read_json(row.engine_provenance_json);
  if (!provenance || !provenance->is_object() || provenance->size() != 4) return false;
  const json::Value* version = member(*provenance, "migrationVersion");
  const json::Value* inventory = member(*provenance, "inventoryChecksum");
  const json::Value* source_key = member(*provenance, "sourceKey");
  const json::Value* source_checksum = member(*provenance, "sourceChecksum");
  if (!version || !inventory || !source_key || !source_checksum) return false;
  if (!source_key->is_string() || !source_checksum->is_string() ||
      !is_hex_checksum(source_checksum->get_ref<const std::string&>()))
    return false;
  const auto role = store::legacy_source_role(source_key->get_ref<const std::string&>());
  if (!role) return false;
  const auto kind = kind_of_role(role->second);
  if (!kind || row.engine_version != kMigrationEngineVersion || row.kind != *kind) return false;
  return is_unsigned_one(version) && inventory->is_string() &&
         inventory->get_ref<const std::string&>() == migration.inventory_checksum;
}

// The stored artifact of the row's owner and id: the stored row for an
// identical one, the conflict `make_conflict` makes for a different one.
StoreResult<std::optional<StoredArtifact>> settle_existing(
    StoreResult<std::optional<StoredArtifact>> existing, const StoredArtifact& row,
    store::StoreError (*make_conflict)(std::string_view)) {
  if (!existing) return unexpected(std::move(existing.error()));
  if (*existing && !artifact_rows_equal(**existing, row))
    return unexpected(make_conflict(kArtifactReplayMismatch));
  return existing;
}

StoreResult<std::optional<StoredArtifact>> insert_ordinary(store::Connection& connection,
                                                           const StoredArtifact& row) {
  auto holds = store::visible_project_holds_revision(connection, row.owner_id, row.project_id,
                                                     row.revision_id);
  if (!holds) return unexpected(std::move(holds.error()));
  if (!*holds) return unexpected(not_found());

  auto existing = settle_existing(store::load_visible_artifact(connection, row.owner_id, row.id),
                                  row, store::repository_conflict);
  if (!existing || *existing) return existing;
  if (auto inserted = store::insert_artifact(connection, row); !inserted)
    return unexpected(std::move(inserted.error()));
  return std::optional<StoredArtifact>();
}

// The project is still hidden from ordinary reads during a migration, so the
// stored artifact is looked up without the visibility rule. A replay is
// answered at any stage the run may read at; a new row is written only at
// REVISIONS_IMPORTED, the stage at which the run imports its artifacts.
StoreResult<std::optional<StoredArtifact>> insert_migration(
    store::Connection& connection, const StoredArtifact& row,
    const ArtifactMigrationContext& migration) {
  auto stage = store::load_artifact_import_stage(
      connection,
      {migration.owner_id, migration.run_id, migration.inventory_checksum, row.project_id},
      row.revision_id);
  if (!stage) return unexpected(std::move(stage.error()));
  if (!*stage) return unexpected(not_found());

  auto existing = settle_existing(store::load_artifact(connection, row.owner_id, row.id), row,
                                  store::migration_conflict);
  if (!existing || *existing) return existing;
  if (**stage != store::MigrationStage::RevisionsImported)
    return unexpected(store::migration_conflict(kMigrationArtifactStageConflict));
  if (auto inserted = store::insert_artifact(connection, row); !inserted)
    return unexpected(std::move(inserted.error()));
  return std::optional<StoredArtifact>();
}

}  // namespace

bool artifact_rows_equal(const StoredArtifact& a, const StoredArtifact& b) noexcept {
  return a.id == b.id && a.project_id == b.project_id && a.revision_id == b.revision_id &&
         a.owner_id == b.owner_id && a.kind == b.kind &&
         a.storage_manifest_json == b.storage_manifest_json && a.key_version == b.key_version &&
         a.encryption_version == b.encryption_version && a.nonce == b.nonce &&
         a.ciphertext == b.ciphertext && a.ciphertext_checksum == b.ciphertext_checksum &&
         store::optional_text_eq(a.media_asset_id, b.media_asset_id) &&
         a.engine_version == b.engine_version &&
         a.engine_provenance_json == b.engine_provenance_json && a.created_at == b.created_at &&
         a.updated_at == b.updated_at;
}

StoreResult<StoredArtifact> insert_spatial_artifact(const SpatialRepository& repository,
                                                    StoredArtifact row,
                                                    const ArtifactMigrationContext* migration) {
  if (migration && !migration_metadata_binds(row, *migration))
    return unexpected(
        store::StoreError::make(store::StoreErrorKind::Invalid, kMigrationArtifactMetadataInvalid));
  auto hold = store::lock_repository_store(*repository.store);
  auto transaction = store::Transaction::begin_deferred(*hold);
  if (!transaction) return unexpected(std::move(transaction.error()));
  auto replayed =
      migration ? insert_migration(*hold, row, *migration) : insert_ordinary(*hold, row);
  if (!replayed) return unexpected(std::move(replayed.error()));
  if (auto committed = transaction->commit(); !committed)
    return unexpected(std::move(committed.error()));
  if (*replayed) return std::move(**replayed);
  return row;
}

}  // namespace vk::spatial
