#include "spatial/artifact_insert.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "common/fatal.hpp"
#include "store/column_reader.hpp"
#include "store/local_store.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

namespace vk::spatial {
namespace {

using store::StoredArtifact;
using store::StoreResult;

constexpr std::string_view kCountVisibleRevisionSql =
    "SELECT COUNT(*) FROM spatial_revisions AS revision "
    "JOIN astro_vastu_projects AS project ON project.id = revision.project_id "
    "WHERE project.owner_id = ?1 AND project.id = ?2 AND revision.id = ?3 "
    "AND project.deleted_at IS NULL AND " VK_STORE_PROJECT_VISIBLE_SQL;

constexpr std::string_view kInsertArtifactSql =
    "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
    "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
    "ciphertext_checksum, media_asset_id, engine_version, engine_provenance_json, created_at, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)";

StoreResult<std::optional<StoredArtifact>> insert_ordinary(store::Connection& connection,
                                                           StoredArtifact& row) {
  auto count = store::query_optional_row<std::int64_t>(
      connection, kCountVisibleRevisionSql, {row.owner_id, row.project_id, row.revision_id},
      [](const store::RowReader& reader) { return reader.int64(0); });
  if (!count) return unexpected(std::move(count.error()));
  if (count->value_or(0) != 1)
    return unexpected(
        store::StoreError::make(store::StoreErrorKind::NotFound, store::msg::kNotFound));

  auto existing = store::load_visible_artifact(connection, row.owner_id, row.id);
  if (!existing) return unexpected(std::move(existing.error()));
  if (*existing) {
    if (!artifact_rows_equal(**existing, row))
      return unexpected(store::repository_conflict(kArtifactReplayMismatch));
    return existing;
  }

  auto inserted = store::execute_write(
      connection, kInsertArtifactSql,
      {row.id, row.project_id, row.revision_id, row.owner_id, row.kind, row.storage_manifest_json,
       row.key_version, row.encryption_version, std::span<const std::uint8_t>(row.nonce),
       std::span<const std::uint8_t>(row.ciphertext), row.ciphertext_checksum, row.media_asset_id,
       row.engine_version, row.engine_provenance_json, row.created_at, row.updated_at});
  if (!inserted) return unexpected(std::move(inserted.error()));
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
  // The type is only declared until the migration's import brings its branch,
  // so no caller can hold one yet.
  check_invariant(migration == nullptr, "artifact insert with a migration context");
  auto hold = store::lock_repository_store(*repository.store);
  auto transaction = store::Transaction::begin_deferred(*hold);
  if (!transaction) return unexpected(std::move(transaction.error()));
  auto replayed = insert_ordinary(*hold, row);
  if (!replayed) return unexpected(std::move(replayed.error()));
  if (auto committed = transaction->commit(); !committed)
    return unexpected(std::move(committed.error()));
  if (*replayed) return std::move(**replayed);
  return row;
}

}  // namespace vk::spatial
