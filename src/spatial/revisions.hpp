#pragma once
// Reading one revision of a project and appending a revision to a project's
// chain: the two commands, and the conversions between the interface's
// records and the stored rows that the legacy migration reuses.
#include <string>

#include "framework/invocation.hpp"
#include "json/value.hpp"
#include "spatial/records.hpp"
#include "spatial/spatial_error.hpp"
#include "store/project_rows.hpp"
#include "store/revision_append.hpp"

namespace vk::spatial {

// The compact JSON text of `value` (object members in ascending byte order of
// their keys); VALIDATION when the value cannot be written.
[[nodiscard]] SpatialResult<std::string> serialize_json_text(const json::Value& value);

// {"kind":...,"id":...}, in that member order; VALIDATION when a text is not
// well-formed UTF-8.
[[nodiscard]] SpatialResult<std::string> serialize_actor_json(const SpatialActor& actor);

// The rows an append stores for an input that validate_revision_append has
// accepted; checks nothing itself. A command's `user_id` is its actor's id
// when the actor's kind is "user". VALIDATION when a value cannot be written
// as JSON text.
[[nodiscard]] SpatialResult<store::PreparedRevision> prepare_revision_rows(
    SpatialRevisionAppendInput&& input);
// The same with the snapshot's compact text already written (by
// validate_revision_append); `snapshot_text` must be that text.
[[nodiscard]] SpatialResult<store::PreparedRevision> prepare_revision_rows(
    SpatialRevisionAppendInput&& input, std::string&& snapshot_text);

// A stored revision row as the interface sees it, without its engine
// provenance and migration report. INTEGRITY when the stored snapshot or
// author text cannot be read.
[[nodiscard]] SpatialResult<SpatialRevisionEnvelope> revision_envelope_from_row(
    store::StoredRevision&& row);

// Command `spatial_revision_get` (ownerId, projectId, revisionId): the
// revision's envelope, or null when the owner has no visible project with
// that id or the project no revision with that id.
void spatial_revision_get(framework::Invocation invocation);

// Command `spatial_revision_append` (ownerId, projectId, input): validates,
// appends under compare-and-set on the head (or replays an identical earlier
// append) and answers {"revision":...,"replayed":...,"activeRevisionMoved":...}.
void spatial_revision_append(framework::Invocation invocation);

}  // namespace vk::spatial
