/*
 * Gives a backed-up migration run its project, and reads such a project back through the run that
 * names it. Creation runs as one transaction body: the run is loaded first, its inventory and
 * resolution are checked, and its stage then picks the path. A run at BACKUP_COMPLETE goes to
 * create_fresh, which writes the rows and advances the run; one that already names the project
 * goes to replay, which compares and returns stored rows without writing. Both paths return what
 * the database holds, so a first call and its repeat answer from the same source.
 */
#include "store/migration_project.hpp"

#include <utility>

#include "store/column_reader.hpp"
#include "store/migration_guards.hpp"
#include "store/migration_queries.hpp"
#include "store/project_queries.hpp"
#include "store/transaction.hpp"

namespace vk::store {
namespace {

// Starts from the run, so a project is found only through the run that names it. The row goes to
// map_project_row, so this column list and that mapper have to change together.
constexpr std::string_view kLoadMigrationProjectSql =
    "SELECT project.id, project.owner_id, project.organization_id, project.title, "
    "project.property_program, project.locale, project.display_unit, project.active_revision_id, "
    "project.active_revision_hash, project.active_revision_number, project.created_at, "
    "project.updated_at, project.deleted_at FROM spatial_migration_runs AS run "
    "JOIN astro_vastu_projects AS project ON project.id = run.project_id "
    "WHERE run.owner_id = ?1 AND run.id = ?2 AND run.inventory_checksum = ?3 "
    "AND run.project_id = ?4 AND run.resolution = 'ACTIVE' AND project.owner_id = run.owner_id "
    "AND project.deleted_at IS NULL";

// Compare-and-set: the WHERE clause repeats the conditions checked earlier, so the update changes
// no row unless the run is still ACTIVE at BACKUP_COMPLETE with this inventory and no project.
constexpr std::string_view kProjectCreatedSql =
    "UPDATE spatial_migration_runs SET stage = 'PROJECT_CREATED', project_id = ?1, "
    "updated_at = ?2 WHERE id = ?3 AND owner_id = ?4 AND stage = 'BACKUP_COMPLETE' "
    "AND resolution = 'ACTIVE' AND inventory_checksum = ?5 AND project_id IS NULL";

constexpr std::string_view kActive = "ACTIVE";
constexpr std::int64_t kFirstKeyVersion = 1;

StoreError not_found() { return StoreError::make(StoreErrorKind::NotFound, msg::kNotFound); }

// The stored project and current envelope of a run that created them.
StoreResult<std::pair<SpatialProject, ProjectKeyEnvelope>> load_created(
    Connection& connection, std::string_view owner_id, std::string_view project_id) {
  // By this point the run names the project, so an absent project or envelope is an error here,
  // not an empty result.
  auto project = load_project(connection, owner_id, project_id);
  if (!project) return unexpected(std::move(project.error()));
  if (!*project) return unexpected(not_found());
  auto envelope = load_current_envelope(connection, owner_id, project_id);
  if (!envelope) return unexpected(std::move(envelope.error()));
  if (!*envelope) return unexpected(not_found());
  return std::pair{std::move(**project), std::move(**envelope)};
}

// Order matters: the checks come before the inserts, the run moves only once both rows are in, and
// the result is read back last. Each early return hands its error to the transaction body.
StoreResult<CreatedMigrationProject> create_fresh(Connection& connection, const MigrationRun& run,
                                                  std::string_view updated_at,
                                                  const SpatialProjectCreateInput& project,
                                                  const ProjectKeyEnvelope& envelope) {
  if (run.project_id) return unexpected(migration_conflict(kMigrationProjectPrerequisiteMissing));
  // The backup's content is not used; loading it proves that a readable backup row exists before a
  // project is made.
  auto backup = load_migration_backup(connection, run.owner_id, run.id);
  if (!backup) return unexpected(std::move(backup.error()));
  if (!*backup) return unexpected(migration_conflict(kMigrationProjectPrerequisiteMissing));
  if (auto inserted = insert_project(connection, project); !inserted)
    return unexpected(std::move(inserted.error()));
  if (auto inserted = insert_key_envelope(connection, envelope); !inserted)
    return unexpected(std::move(inserted.error()));
  auto moved =
      execute_write(connection, kProjectCreatedSql,
                    {project.project_id, updated_at, run.id, run.owner_id, run.inventory_checksum});
  if (!moved) return unexpected(std::move(moved.error()));
  // The count of changed rows decides: 0 means that a condition in kProjectCreatedSql no longer
  // held, and the error also discards the two inserts above.
  if (*moved != 1) return unexpected(migration_conflict(kMigrationProjectStageConflict));
  // The caller's run still shows BACKUP_COMPLETE and no project, so the updated row is loaded for
  // the result.
  auto stored_run = load_migration_run(connection, run.owner_id, run.id);
  if (!stored_run) return unexpected(std::move(stored_run.error()));
  if (!*stored_run) return unexpected(not_found());
  auto created = load_created(connection, run.owner_id, project.project_id);
  if (!created) return unexpected(std::move(created.error()));
  return CreatedMigrationProject{std::move(**stored_run), std::move(created->first),
                                 std::move(created->second)};
}

// Answers a repeated request from stored rows. The request's envelope is not a parameter: the
// stored envelope is checked against the project input and is the one returned.
StoreResult<CreatedMigrationProject> replay(Connection& connection, MigrationRun&& run,
                                            std::string_view updated_at,
                                            const SpatialProjectCreateInput& project) {
  // At PROJECT_CREATED the row still carries the time written with that stage, so a repeat must
  // bring the same updated_at. At later stages the time is not compared.
  if (run.stage == MigrationStage::ProjectCreated && run.updated_at != updated_at)
    return unexpected(migration_conflict(kMigrationProjectReplayMismatch));
  auto stored = load_project(connection, run.owner_id, project.project_id);
  if (!stored) return unexpected(std::move(stored.error()));
  if (!*stored) return unexpected(not_found());
  if (auto same = check_project_replay(**stored, project); !same)
    return unexpected(std::move(same.error()));
  auto envelope = load_current_envelope(connection, run.owner_id, project.project_id);
  if (!envelope) return unexpected(std::move(envelope.error()));
  if (!*envelope) return unexpected(not_found());
  if (auto same = check_project_key_replay(**envelope, project); !same)
    return unexpected(std::move(same.error()));
  // The run is moved only here because its owner_id is needed by the loads above.
  return CreatedMigrationProject{std::move(run), std::move(**stored), std::move(**envelope)};
}

// INVENTORIED, BACKUP_COMPLETE and LEGACY_HIDDEN give false. The list matches the stages in
// kCountRunsFromProjectCreatedSql.
bool replays_at(MigrationStage stage) noexcept {
  return stage == MigrationStage::ProjectCreated || stage == MigrationStage::RevisionsImported ||
         stage == MigrationStage::ArtifactsImported || stage == MigrationStage::Verified;
}

}  // namespace

StoreResult<std::optional<SpatialProject>> load_migration_project(
    Connection& connection, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view project_id) {
  return query_optional_row<SpatialProject>(connection, kLoadMigrationProjectSql,
                                            {owner_id, run_id, inventory_checksum, project_id},
                                            map_project_row);
}

StoreResult<CreatedMigrationProject> create_migration_project(
    LocalStore& store, std::string_view owner_id, std::string_view run_id,
    std::string_view inventory_checksum, std::string_view updated_at,
    const SpatialProjectCreateInput& project, const ProjectKeyEnvelope& envelope) {
  // These checks need no stored data, so they run before the transaction is opened.
  if (envelope.project_id != project.project_id || envelope.key_version != kFirstKeyVersion ||
      project.owner_id != owner_id)
    return unexpected(StoreError::make(StoreErrorKind::Invalid, kMigrationEnvelopeMismatch));
  return run_store_transaction(
      store, [&](Connection& connection) -> StoreResult<CreatedMigrationProject> {
        auto run = load_migration_run(connection, owner_id, run_id);
        if (!run) return unexpected(std::move(run.error()));
        if (!*run) return unexpected(not_found());
        // Checked ahead of the stage, so a run that is rolled back or has another inventory
        // reports a scope conflict whatever its stage.
        if ((*run)->inventory_checksum != inventory_checksum || (*run)->resolution != kActive)
          return unexpected(migration_conflict(kMigrationProjectScopeConflict));
        if ((*run)->stage == MigrationStage::BackupComplete)
          return create_fresh(connection, **run, updated_at, project, envelope);
        // An absent project_id compares unequal to any text, so a run without a project falls
        // through to the stage conflict.
        if (replays_at((*run)->stage) && (*run)->project_id == project.project_id)
          return replay(connection, std::move(**run), updated_at, project);
        return unexpected(migration_conflict(kMigrationProjectStageConflict));
      });
}

}  // namespace vk::store
