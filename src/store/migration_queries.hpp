#pragma once
// The store's reads of the migration tables (runs, items, backups), the load
// of a run's migration revision against its contract, and the identifier of a
// migration item.
//
// The reads are scoped to an owner but ignore project visibility: the
// migration sees its own runs at every stage. Each runs one fixed statement
// on the store connection; the caller holds the store lock
// (lock_repository_store) and owns any transaction. An absent row is a
// normal result. Every SQLite failure and every unreadable column (NULL where
// required, another storage class, text that is not UTF-8, a stage text
// outside the seven) is the error of store_error_from_sqlite: Integrity for a
// corrupt file, otherwise Internal "local store error" ("OTHER" for column
// failures).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/column_reader.hpp"
#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// The only conflict reason of load_migration_revision.
inline constexpr std::string_view kMigrationRevisionContractInvalid =
    "migration_revision_contract_invalid";

// The stage of a stored stage text; any other text fails without result code.
[[nodiscard]] DbResult<MigrationStage> parse_stored_stage(std::string_view text);

// The ten run columns, from column 0, in table order.
[[nodiscard]] DbResult<MigrationRun> map_migration_run_row(const RowReader& row);
// The eight item columns, from column 0, in table order.
[[nodiscard]] DbResult<MigrationItem> map_migration_item_row(const RowReader& row);
// The nine backup columns, from column 0, in table order.
[[nodiscard]] DbResult<MigrationBackup> map_backup_row(const RowReader& row);

// Binds the two texts to ?1 and ?2 of a prepared run statement, steps once and
// maps the first row.
[[nodiscard]] StoreResult<std::optional<MigrationRun>> query_migration_run_row(
    Statement& statement, std::string_view first, std::string_view second);
// Binds the texts to ?1, ?2 ... of a prepared item statement (their count must
// be the statement's), steps once and maps the first row.
[[nodiscard]] StoreResult<std::optional<MigrationItem>> query_migration_item_row(
    Statement& statement, std::span<const std::string_view> params);

// The owner's run.
[[nodiscard]] StoreResult<std::optional<MigrationRun>> load_migration_run(Connection& connection,
                                                                          std::string_view owner_id,
                                                                          std::string_view run_id);
// The item, when it belongs to a run of the owner.
[[nodiscard]] StoreResult<std::optional<MigrationItem>> load_migration_item(
    Connection& connection, std::string_view owner_id, std::string_view item_id);
// The item of the owner's run for the source key.
[[nodiscard]] StoreResult<std::optional<MigrationItem>> load_migration_item_by_source(
    Connection& connection, std::string_view owner_id, std::string_view run_id,
    std::string_view source_key);
// The backup of the owner's run.
[[nodiscard]] StoreResult<std::optional<MigrationBackup>> load_migration_backup(
    Connection& connection, std::string_view owner_id, std::string_view run_id);

// A run named by its owner, id and inventory, with the project it must name.
struct RunOfProject {
  std::string_view owner_id;
  std::string_view run_id;
  std::string_view inventory_checksum;
  std::string_view project_id;
};

// The earliest stage an active run may stand at; the latest is VERIFIED.
enum class ActiveRunProgress : std::uint8_t { FromProjectCreated, FromRevisionsImported };

// Whether the run is the owner's, of that inventory, names that project, is
// ACTIVE and stands at a stage from `progress` through VERIFIED.
[[nodiscard]] StoreResult<bool> active_run_names_project(Connection& connection,
                                                         const RunOfProject& run,
                                                         ActiveRunProgress progress);

// The stage of the run, when it is the owner's, of that inventory, ACTIVE,
// at REVISIONS_IMPORTED, ARTIFACTS_IMPORTED or VERIFIED, and names that
// project, which is not deleted and holds `revision_id`. Project visibility
// does not apply.
[[nodiscard]] StoreResult<std::optional<MigrationStage>> load_artifact_import_stage(
    Connection& connection, const RunOfProject& run, std::string_view revision_id);

// A run's migration revision: its project, the project's only revision (the
// active one), and that revision's commands in ordinal order.
struct MigrationRevisionBundle {
  std::string project_id;
  StoredRevision revision;
  std::vector<StoredCommand> commands;
};

// The migration revision of the owner's active run. Every breach of the run's
// contract (no such active run, no backup, project deleted or another
// owner's, head not revision 1, more than one revision, hash or command list
// inconsistent, the revision or its commands not those the migration writes)
// is repository_conflict("migration_revision_contract_invalid"); only
// database failures keep their own error.
[[nodiscard]] StoreResult<MigrationRevisionBundle> load_migration_revision(
    Connection& connection, std::string_view owner_id, std::string_view run_id);

// The identifier of a migration item: SHA-256, as 64 lower-case hex digits,
// over "vk-spatial-migration-item-v1", a zero byte, then run id, source key
// and source checksum, each as its byte length (64-bit big-endian) and bytes.
[[nodiscard]] std::string migration_item_id(std::string_view run_id, std::string_view source_key,
                                            std::string_view source_checksum);

}  // namespace vk::store
