#pragma once
// The project a legacy migration run creates: reading it through the run
// (migration hides it from the ordinary reads) and creating it together with
// its first key envelope while the run moves to PROJECT_CREATED.
#include <optional>
#include <string_view>

#include "store/local_store.hpp"
#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

inline constexpr std::string_view kMigrationProjectScopeConflict =
    "migration_project_scope_conflict";
inline constexpr std::string_view kMigrationProjectPrerequisiteMissing =
    "migration_project_prerequisite_missing";
inline constexpr std::string_view kMigrationProjectStageConflict =
    "migration_project_stage_conflict";
inline constexpr std::string_view kMigrationEnvelopeMismatch =
    "migration project key envelope does not match project";

// The project of the owner's ACTIVE run `run_id` of `inventory_checksum`
// that names `project_id`, when the project is the run owner's and not
// deleted; no visibility rule applies. One statement on the caller's
// connection; the caller holds the store lock. None when no row matches.
[[nodiscard]] StoreResult<std::optional<SpatialProject>> load_migration_project(
    Connection& connection, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view project_id);

struct CreatedMigrationProject {
  MigrationRun run;
  SpatialProject project;
  ProjectKeyEnvelope envelope;  // the current one, as stored
};

// Creates `project` and its first `envelope` and moves the owner's run from
// BACKUP_COMPLETE to PROJECT_CREATED with `updated_at`, in one deferred
// transaction under the store lock (taken here). A run already between
// PROJECT_CREATED and VERIFIED with this project is a replay: when the stored
// rows are the request's, nothing is written and they are returned.
// Errors: Invalid kMigrationEnvelopeMismatch (envelope or owner not the
// project's; before any SQL); NotFound (no run, or a row that does not read
// back); Conflict kMigrationProjectScopeConflict (another inventory, or not
// ACTIVE), kMigrationProjectPrerequisiteMissing (a project already named, or
// no backup), the inserts' and the replay checks' conflicts,
// kMigrationProjectStageConflict (any other stage or project, or a lost
// compare-and-set); database failures as store_error_from_sqlite. Any failure
// rolls back.
[[nodiscard]] StoreResult<CreatedMigrationProject> create_migration_project(
    LocalStore& store, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view updated_at,
    const SpatialProjectCreateInput& project, const ProjectKeyEnvelope& envelope);

}  // namespace vk::store
