#pragma once
// Projects as the interface sees them: creating one together with the first
// envelope of its key, listing an owner's projects and reading one.
//
// The commands answer only the main window, check their arguments before any
// lock, hold the repository state's lock shared while they work and take the
// store lock separately around each statement or transaction. A project that
// the owner may not see (another owner's, deleted, or still hidden by a
// migration run) reads as absent, never as an error.
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "json/value.hpp"
#include "spatial/key_hierarchy.hpp"
#include "spatial/records.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/local_store.hpp"
#include "store/project_rows.hpp"
#include "store/store_error.hpp"

namespace vk::spatial {

// The `input` of a create; the values of the new row, taken as they arrived.
using SpatialProjectCreateInput = store::SpatialProjectCreateInput;

// Reads the record from an object with the keys "projectId", "ownerId",
// "organizationId", "title", "propertyProgram", "locale", "displayUnit",
// "createdAt" (only "organizationId" may be absent or null), or from the
// array of exactly these eight values. Every other value must be a string.
// The failure is the reader's text (value_reader.hpp).
[[nodiscard]] Expected<SpatialProjectCreateInput, std::string> visit_project_create_input(
    const json::Value& value);

// Checks the fields alone, in record order, and stops at the first failure
// with VALIDATION. The title must not be blank, must hold at most 512 bytes
// and at most 200 characters, and no control character; the locale must pass
// is_locale_tag.
[[nodiscard]] SpatialResult<void> validate_project_create_input(
    const SpatialProjectCreateInput& input);

// True when the stored project holds exactly the input's eight values, byte
// for byte; the update time, active revision and deletion time do not count.
[[nodiscard]] bool project_matches_create_input(const SpatialProject& project,
                                                const SpatialProjectCreateInput& input) noexcept;

// The current key envelope of the owner's project when the project is
// visible; none otherwise. Takes the store lock for its one statement (the
// caller holds the state's lock). Failure: the store's error.
[[nodiscard]] store::StoreResult<std::optional<ProjectKeyEnvelope>> load_visible_current_envelope(
    const SpatialRepository& repository, std::string_view owner_id, std::string_view project_id);

// The owner's visible project of the input's id when it matches the input
// and its current envelope opens under the root key; none when there is no
// such project. A differing project is CONFLICT, a missing envelope
// INTEGRITY, an envelope that does not open the unwrap's error.
[[nodiscard]] SpatialResult<std::optional<SpatialProject>> replay_existing_project(
    const SpatialRepository& repository, const SpatialProjectCreateInput& input);

// Inserts the project row and its first envelope in one deferred transaction
// under the store lock and returns the row as stored. An envelope for another
// project or key version is Invalid before anything is touched; an id that is
// taken is the Conflict of insert_project. Every failure rolls back.
[[nodiscard]] store::StoreResult<SpatialProject> create_project(
    store::LocalStore& store, const SpatialProjectCreateInput& input,
    const ProjectKeyEnvelope& envelope);

// Command `spatial_project_create`, argument `input`: the created (or, for an
// identical repeat, the stored) project as JSON.
void spatial_project_create(framework::Invocation invocation);

// Command `spatial_project_list`, argument `ownerId`: the owner's visible
// projects as a JSON array, most recently updated first, then by id.
void spatial_project_list(framework::Invocation invocation);

// Command `spatial_project_get`, arguments `ownerId` and `projectId`: the
// project as JSON, or null when the owner cannot see one.
void spatial_project_get(framework::Invocation invocation);

}  // namespace vk::spatial

namespace vk::framework {

template <>
struct ArgReader<spatial::SpatialProjectCreateInput> {
  static Expected<spatial::SpatialProjectCreateInput, std::string> read(
      const nlohmann::json& value) {
    return spatial::visit_project_create_input(value);
  }
};

}  // namespace vk::framework
