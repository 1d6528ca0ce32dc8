#pragma once
// The statements over project-key envelopes and project-key rotations. Every
// operation runs on the store connection of an open repository; the caller
// holds the store lock (lock_repository_store) around it, and none of them
// takes a lock itself. Absent rows are results, not errors; every database
// failure and every column that cannot be read as its type is the StoreError
// of store_error_from_sqlite.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// One row of spatial_project_key_rotations, with the owner of its project.
struct KeyRotation {
  std::string project_id;
  std::string owner_id;
  std::int64_t from_key_version = 0;
  std::int64_t target_key_version = 0;
  std::string phase;
  std::string started_at;
  std::string updated_at;
};

// The conflict reason of a rotation that changed under its completion.
inline constexpr std::string_view kKeyRotationConflict = "key_rotation_conflict";

// The key version of the owner's visible project's current envelope; none
// when the project is absent, another owner's, deleted, hidden by a migration
// run, or has no current envelope.
[[nodiscard]] StoreResult<std::optional<std::int64_t>> current_key_version(
    Connection& connection, std::string_view owner_id, std::string_view project_id);

// The envelope of the given key version of the owner's visible project; none
// when there is no such envelope or the project is not visible to the owner.
[[nodiscard]] StoreResult<std::optional<ProjectKeyEnvelope>> load_key_envelope(
    Connection& connection, std::string_view owner_id, std::string_view project_id,
    std::int64_t key_version);

// Reads the seven rotation columns of the current row, in KeyRotation's order.
[[nodiscard]] StoreResult<KeyRotation> map_key_rotation_row(const Statement& row);

// Every rotation not yet "COMPLETE" of a visible project, of every owner,
// ordered by started_at, then project id (byte order). Rotations of deleted or
// hidden projects are left out. The first unreadable row fails the read.
[[nodiscard]] StoreResult<std::vector<KeyRotation>> list_unfinished_key_rotations(
    Connection& connection);

// Completes one listed rotation in a deferred transaction: re-reads the
// project's rotation and, when it still targets the listed version, moves the
// current envelope from the old version to the target (old one first, so at
// most one is ever current) and marks the rotation "COMPLETE" with the target
// envelope's creation time; a rotation found already complete is accepted when
// the target is the current version. Anything that does not change exactly as
// expected is repository_conflict "key_rotation_conflict". Every failure rolls
// the transaction back.
[[nodiscard]] StoreResult<void> complete_key_rotation(Connection& connection,
                                                      const KeyRotation& listed);

}  // namespace vk::store
