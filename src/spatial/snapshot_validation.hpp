#pragma once
// The schema of a floor-plan snapshot (schema version 2) and of its single
// entities. A strict check of shape only: exact key sets, closed vocabularies,
// identifiers, timestamps, numeric ranges, decimal-place limits and the order
// of ids within each collection. Nothing here looks at the database, and no
// reference between entities is resolved.
//
// Every function is pure, re-entrant and reads only its arguments.
#include <optional>
#include <span>
#include <string_view>

#include "common/expected.hpp"
#include "json/value.hpp"

namespace vk::spatial {

// A snapshot or entity that breaks the schema. The commands report it as the
// spatial error VALIDATION with its fixed message and no detail; `rule` names
// the rule that failed (a static text) for the tests and never reaches a caller
// outside this process.
struct SnapshotInvalid {
  std::string_view rule;
};

template <class T = void>
using SnapshotResult = Expected<T, SnapshotInvalid>;

// The eight entity collections, in the order in which snapshots are checked
// and digested.
inline constexpr std::string_view kCollectionKeys[] = {
    "sites",  "terrainSurfaces", "buildings",        "levels",
    "spaces", "elements",        "assetDefinitions", "assetInstances",
};

// Whether a check walks a value for forbidden keys (check_forbidden_keys).
// `CheckedByCaller` only for a caller that walks every key of the same value
// itself and refuses a forbidden one (the revision append, whose one walk
// writes the snapshot's texts): a large snapshot is then walked once, not
// three times.
enum class ForbiddenKeys { Check, CheckedByCaller };

// Checks a whole snapshot. `owner_id` and `project_id` are those of the request
// (already checked by the caller): the metadata's `projectId` must equal the
// project id and, when it is a string, its `ownerId` the owner id. Stops at the
// first rule that fails. With `CheckedByCaller`, a forbidden key may pass.
[[nodiscard]] SnapshotResult<> validate_snapshot(const json::Value& snapshot,
                                                 std::string_view owner_id,
                                                 std::string_view project_id,
                                                 ForbiddenKeys keys = ForbiddenKeys::Check);

// The rules of one entity, `value`, of the named collection; a name that is
// not one of the eight collection keys fails.
[[nodiscard]] SnapshotResult<> validate_entity(std::string_view collection,
                                               const json::Value& value);

// For entity command payloads: `payload.collection` names a collection and the
// entity under `key` passes `validate_entity` for it.
[[nodiscard]] SnapshotResult<> validate_collection_entity(const json::Value& payload,
                                                          std::string_view key);

// The key set of `object` equals `keys` (fails when `object` is no object).
[[nodiscard]] SnapshotResult<> check_exact_keys(const json::Value& object,
                                                std::span<const std::string_view> keys);

// Every required key is present and every key is required or optional.
[[nodiscard]] SnapshotResult<> check_allowed_keys(const json::Value& object,
                                                  std::span<const std::string_view> required,
                                                  std::span<const std::string_view> optional);

// `object` holds `key` and its value is a string that is not empty once Unicode
// white space is trimmed from both ends.
[[nodiscard]] SnapshotResult<> require_nonblank_text(const json::Value& object,
                                                     std::string_view key);

// A finite number with at most 6 decimal places; `positive` also demands > 0.
[[nodiscard]] SnapshotResult<> check_metric_number(const json::Value& value, bool positive);

struct ClosedRange {
  double min;
  double max;
};

// A finite number with at most 9 decimal places, inside `range` (ends included)
// when one is given.
[[nodiscard]] SnapshotResult<> check_angular_number(const json::Value& value,
                                                    std::optional<ClosedRange> range);

// An object with exactly the keys x, y (dimension 2) or x, y, z (dimension 3),
// each a finite number, > 0 when `positive`, with at most `decimal_places`
// places when a limit is given.
[[nodiscard]] SnapshotResult<> check_vector(const json::Value& value, int dimension,
                                            std::optional<int> decimal_places, bool positive);

// An array, possibly empty, of non-blank texts.
[[nodiscard]] SnapshotResult<> check_text_list(const json::Value& value);

// Whether the number has at most `limit` decimal places, counted on its
// shortest round-trip decimal text (so 2.50 has 1 and 1.5e-7 has 8). Integers
// have none; a value that is no number is false.
[[nodiscard]] bool fraction_digits_within(const json::Value& number, int limit);

}  // namespace vk::spatial
