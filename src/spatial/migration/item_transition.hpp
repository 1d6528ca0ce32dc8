#pragma once
// Settling a migration item: the PENDING item of one legacy source moves,
// once, to IMPORTED, RECOVERY_ONLY or SKIPPED_AMBIGUOUS, and only to exactly
// the outcome, destination and warnings that the run's own evidence gives
// that source: the backup's snapshot, and with a valid floor plan the
// migration revision's report and the migration artifact it names. The
// command runs in the migration command frame (command_frame.hpp).
#include <cstddef>
#include <optional>
#include <string>

#include "common/expected.hpp"
#include "framework/invocation.hpp"
#include "framework/params.hpp"
#include "framework/repeated_keys.hpp"
#include "json/value.hpp"
#include "spatial/spatial_error.hpp"
#include "spatial/spatial_repository.hpp"
#include "store/migration_rows.hpp"

namespace vk::migration {

// The largest compact JSON text of a destination, and of the warnings.
inline constexpr std::size_t kMaxItemEvidenceJsonBytes = 131072;

// The `input` of an item transition, as it arrived. A null destination or
// warnings reads as absent.
struct MigrationItemTransitionInput {
  std::string owner_id;
  std::string item_id;
  std::string expected_status;
  std::string next_status;
  std::optional<json::Value> destination;
  std::optional<json::Value> warnings;
  std::string updated_at;
};

// Reads "ownerId", "itemId", "expectedStatus", "nextStatus", "destination",
// "warnings", "updatedAt" (the two JSON values may be left out), strict like
// every migration input; the array form holds exactly seven values. Texts
// name the type "struct MigrationItemTransitionInput".
[[nodiscard]] Expected<MigrationItemTransitionInput, std::string>
read_migration_item_transition_input(const json::Value& value,
                                     const framework::RepeatedKeyScope& repeats = {});

// The compact texts (keys in ascending byte order) the store keeps.
struct ItemTransitionTexts {
  std::string destination;
  std::string warnings;  // "[]" when the input has none
};

// The rules that need no stored data, in this order, every failure
// VALIDATION: ownerId a request text (256 bytes); itemId 64 lower-case hex
// digits; updatedAt RFC 3339; expectedStatus exactly "PENDING"; nextStatus
// one of the three outcomes; a destination, and for RECOVERY_ONLY and
// SKIPPED_AMBIGUOUS warnings; the destination at most 131072 bytes of
// compact JSON, an object whose "recoveryReference" is a string not blank;
// "revisionId" and "artifactId" count only as strings not blank (any other
// value still counts as a member); for IMPORTED exactly two members with
// exactly one of those, the revision id a version-7 UUID, the artifact id a
// request text; otherwise exactly one member; warnings at most 131072 bytes,
// an array of strings. Pure; any thread.
[[nodiscard]] spatial::SpatialResult<ItemTransitionTexts> check_item_transition_input(
    const MigrationItemTransitionInput& input);

// Whether the run's evidence admits exactly the input's outcome for the
// item's source, a source the backup holds present (else VALIDATION):
// without a valid floor plan, the recovery-only outcome the source's role
// dictates; with one, the entry of the run's migration revision's report
// for the source, whose disposition, destination and warnings the input
// must equal (an artifact it names must be stored and carry the source).
// Errors: VALIDATION (outcome or artifact not the evidence's), CONFLICT
// (revision breaks its contract or names another project, or the run no
// longer reaches it), INTEGRITY (no key envelope), and the errors of
// opening the backup, the revision check and the artifact as they are.
// Runs outside any transaction; each read takes and releases the store
// lock; the caller holds the state's lock.
[[nodiscard]] spatial::SpatialResult<void> check_disposition_evidence(
    const spatial::SpatialRepository& repository, const MigrationItemTransitionInput& input,
    const store::MigrationRun& run, const store::MigrationItem& item,
    const store::MigrationBackup& backup);

// Command `spatial_migration_item_transition`, argument `input`
// (MigrationItemTransitionInput): the input rules, then the item with its
// ACTIVE run and backup (none: VALIDATION), the evidence, and the store's
// compare-and-set. Answers the item as the item commands write it; an
// identical repeat answers the stored item. LOCKED, VALIDATION, CONFLICT or
// INTEGRITY.
void spatial_migration_item_transition(framework::Invocation invocation);

}  // namespace vk::migration

namespace vk::framework {

template <>
struct ArgReader<migration::MigrationItemTransitionInput> {
  static Expected<migration::MigrationItemTransitionInput, std::string> read(
      const nlohmann::json& value, const RepeatedKeyScope& repeats = {}) {
    return migration::read_migration_item_transition_input(value, repeats);
  }
};

}  // namespace vk::framework
