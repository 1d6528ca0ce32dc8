#pragma once
// The statements of the project repository: projects, their key envelopes,
// revisions and artifacts, and the row readers other statement owners share.
//
// Each operation is one fixed statement with every value bound. None takes a
// lock or opens a transaction: the caller holds the store lock
// (lock_repository_store) and owns the transaction. An absent row is a normal
// result. Every SQLite failure and every unreadable column (NULL where
// required, another storage class, text that is not UTF-8, a malformed
// command-id list) is the error of store_error_from_sqlite: Integrity for a
// corrupt file, otherwise Internal "local store error" with its
// "sqlite_code" ("OTHER" for column failures).
// Owner-facing reads apply the visibility rule: a project is visible when it
// is not deleted and no migration run of its own owner names it at any stage
// but "LEGACY_HIDDEN" with resolution "ACTIVE".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "store/column_reader.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// The visibility condition on a project aliased `project`, for statements of
// other operations that must apply the same rule: a string literal, so that
// fixed statements embed it at compile time, and the same text as a view.
#define VK_STORE_PROJECT_VISIBLE_SQL                                                             \
  "NOT EXISTS(SELECT 1 FROM spatial_migration_runs AS visibility_run "                           \
  "WHERE visibility_run.owner_id = project.owner_id AND visibility_run.project_id = project.id " \
  "AND (visibility_run.stage <> 'LEGACY_HIDDEN' OR visibility_run.resolution <> 'ACTIVE'))"
inline constexpr std::string_view kProjectVisibleSql = VK_STORE_PROJECT_VISIBLE_SQL;

// Maps the 13 project columns, from column 0, in table order.
[[nodiscard]] DbResult<SpatialProject> map_project_row(const RowReader& row);

// All visible projects of `owner_id`: newest `updated_at` first, then by id,
// both by the bytes of the stored texts. The first unreadable row fails the
// whole list.
[[nodiscard]] StoreResult<std::vector<SpatialProject>> list_visible_projects(
    Connection& connection, std::string_view owner_id);

// The owner's project when it is visible.
[[nodiscard]] StoreResult<std::optional<SpatialProject>> load_visible_project(
    Connection& connection, std::string_view owner_id, std::string_view project_id);

// The owner's project when it is not deleted, whether a migration run hides
// it or not.
[[nodiscard]] StoreResult<std::optional<SpatialProject>> load_project(Connection& connection,
                                                                      std::string_view owner_id,
                                                                      std::string_view project_id);

// Inserts the new project row (no active revision, not deleted; updated_at =
// created_at). Fails with repository_conflict "project_id_conflict" when any
// project, of any owner and deleted or not, holds the id, and with
// "project_create_conflict" when the insert changed no row. A broken
// constraint is the SQLite error, not a conflict.
[[nodiscard]] StoreResult<void> insert_project(Connection& connection,
                                               const SpatialProjectCreateInput& input);

// Inserts `envelope` as the project's current envelope. Fails with
// repository_conflict "key_envelope_conflict" when no row was changed.
[[nodiscard]] StoreResult<void> insert_key_envelope(Connection& connection,
                                                    const ProjectKeyEnvelope& envelope);

// The current key envelope of the owner's non-deleted project, without the
// visibility rule (for work on a project that is still hidden).
[[nodiscard]] StoreResult<std::optional<ProjectKeyEnvelope>> load_current_envelope(
    Connection& connection, std::string_view owner_id, std::string_view project_id);

// The current key envelope of the owner's project when the project is
// visible.
[[nodiscard]] StoreResult<std::optional<ProjectKeyEnvelope>> load_visible_current_envelope(
    Connection& connection, std::string_view owner_id, std::string_view project_id);

// Maps the six envelope columns, from column 0: project_id, key_version,
// wrapping_algorithm, nonce, ciphertext, created_at.
[[nodiscard]] DbResult<ProjectKeyEnvelope> map_envelope_row(const RowReader& row);

// The revision `revision_id` of `project_id`, without any owner or visibility
// condition: the caller has already established that the project is the
// owner's.
[[nodiscard]] StoreResult<std::optional<StoredRevision>> load_revision_row(
    Connection& connection, std::string_view project_id, std::string_view revision_id);

// The owner's artifact when its project is visible (the project's own owner
// decides the rule).
[[nodiscard]] StoreResult<std::optional<StoredArtifact>> load_visible_artifact(
    Connection& connection, std::string_view owner_id, std::string_view artifact_id);

// The owner's artifact, whatever the state of its project.
[[nodiscard]] StoreResult<std::optional<StoredArtifact>> load_artifact(
    Connection& connection, std::string_view owner_id, std::string_view artifact_id);

// Whether `revision_id` is a revision of the owner's project `project_id`
// and that project is visible.
[[nodiscard]] StoreResult<bool> visible_project_holds_revision(Connection& connection,
                                                               std::string_view owner_id,
                                                               std::string_view project_id,
                                                               std::string_view revision_id);

// Inserts the sixteen columns of `row` as given. A row refused by a key or a
// constraint is the SQLite error.
[[nodiscard]] StoreResult<void> insert_artifact(Connection& connection, const StoredArtifact& row);

// Rows of the commands-of-a-revision statement: `id`, `actor_json`, `user_id`,
// `device_id`, `idempotency_key`, `base_revision_hash`, `type`,
// `schema_version`, `normalized_payload_json`, `payload_hash`, `ordinal`.
using OrdinalCommand = std::pair<std::int64_t, StoredCommand>;
[[nodiscard]] DbResult<OrdinalCommand> map_revision_command_row(const RowReader& row);
// Every row of a bound statement, in statement order.
[[nodiscard]] StoreResult<std::vector<OrdinalCommand>> collect_revision_command_rows(
    Statement& statement);
// The commands in the same order, without their ordinals.
[[nodiscard]] std::vector<StoredCommand> strip_command_ordinals(
    std::vector<OrdinalCommand> commands);

// Rows of the recorded-items statement: `source_key`, `source_checksum`,
// `status`, `destination_json`, `warning_json`.
[[nodiscard]] DbResult<RecordedItemRow> map_recorded_item_row(const RowReader& row);
[[nodiscard]] StoreResult<std::vector<RecordedItemRow>> collect_recorded_item_rows(
    Statement& statement);

}  // namespace vk::store
