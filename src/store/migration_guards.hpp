#pragma once
// The guards the legacy migration asks before it raises a run to a stage,
// replays a project creation, or rolls a run back: does the database really
// hold what that step presupposes?
//
// The guards only read. The two database guards run on the store connection
// inside the calling migration command's transaction, under the store lock
// the caller holds; they see that transaction's own writes and take no lock.
// A refusal is always migration_conflict (kind Conflict, "spatial migration
// conflict") with one of the reasons below as its "kind" detail.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "store/migration_rows.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

inline constexpr std::string_view kMigrationPrerequisiteMissing = "migration_prerequisite_missing";
inline constexpr std::string_view kMigrationProjectReplayMismatch =
    "migration_project_replay_mismatch";
inline constexpr std::string_view kMigrationProjectKeyReplayMismatch =
    "migration_project_key_replay_mismatch";
inline constexpr std::string_view kMigrationRollbackProjectNotTerminal =
    "migration_rollback_project_not_terminal";
inline constexpr std::string_view kMigrationRollbackUserWorkPresent =
    "migration_rollback_user_work_present";

// One legacy source as the run's pre-migration inventory describes it.
struct ExpectedSource {
  std::string source_key;
  std::string source_checksum;  // 64 lower-case hex digits
  std::string parsed_status;
  std::string role;  // the source key's role in the legacy source table
};

// Whether the owner's run may stand at `target`:
// - "PROJECT_CREATED": the owner's live project `project_id` exists;
// - "REVISIONS_IMPORTED": the run's migration revision loads and its report is
//   bound to the run, its backup and project, and to `expected` entry by
//   entry, and the project has a head;
// - "ARTIFACTS_IMPORTED": also the recorded items and the project's artifacts
//   are exactly the evidence the report names, and no item is pending;
// - "VERIFIED", "LEGACY_HIDDEN": also every item's destination is sound and
//   points at the run's backup and at a revision or artifact of the project.
// Earlier targets are refused without reading. `expected` (from
// "REVISIONS_IMPORTED" on) has one entry per report entry in table order.
// Refusal: "migration_prerequisite_missing", also for any failure loading or
// checking what it reads, but a database failure of the target's final count
// keeps its own StoreError.
[[nodiscard]] StoreResult<void> check_stage_prerequisites(
    Connection& connection, std::string_view owner_id, std::string_view run_id,
    std::span<const ExpectedSource> expected, MigrationStage target,
    const std::optional<std::string>& project_id);

// A repeated migration project creation matches the stored project: not
// deleted, and id, owner, organization, title, property program, locale,
// display unit and creation time byte-equal to the request. Otherwise
// "migration_project_replay_mismatch". Pure.
[[nodiscard]] StoreResult<void> check_project_replay(const SpatialProject& stored,
                                                     const SpatialProjectCreateInput& request);

// The stored current envelope is version 1 of "AES-256-GCM" for the request's
// project, created at the request's creation time. Otherwise
// "migration_project_key_replay_mismatch". Pure.
[[nodiscard]] StoreResult<void> check_project_key_replay(const ProjectKeyEnvelope& stored,
                                                         const SpatialProjectCreateInput& request);

// Whether rolling `run` back would destroy no work of the user. A run without
// a project may always roll back. Otherwise the run must stand at
// "LEGACY_HIDDEN" ("migration_rollback_project_not_terminal"), and its project
// must hold exactly the migration's one revision (with a report naming
// `recovery_reference` as its backup), no artifact that no item of the run
// names, no analysis, and only its first key, never rotated
// ("migration_rollback_user_work_present"). A database failure of one of the
// counts keeps its own StoreError.
[[nodiscard]] StoreResult<void> check_rollback_allowed(Connection& connection,
                                                       const MigrationRun& run,
                                                       std::string_view recovery_reference);

}  // namespace vk::store
