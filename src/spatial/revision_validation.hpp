#pragma once
// The gate every revision passes before the append transaction: the request's
// owner and project, every field of the revision envelope, the author, the
// snapshot, the size caps, every command with its payload, and the payload
// hashes, provenance digest and content hash recomputed and compared with the
// supplied ones byte for byte.
//
// Every failure is VALIDATION with its fixed message and names no field.
// All functions are pure and re-entrant; they read only their arguments.
#include <cstddef>
#include <string_view>

#include "spatial/records.hpp"
#include "spatial/spatial_error.hpp"

namespace vk::spatial {

// Size caps, in bytes of the compact JSON text; a text of exactly the cap passes.
inline constexpr std::size_t kSnapshotSizeLimit = 2097152;
inline constexpr std::size_t kEngineProvenanceSizeLimit = 32768;
inline constexpr std::size_t kMigrationReportSizeLimit = 131072;
inline constexpr std::size_t kCommandPayloadSizeLimit = 65536;

inline constexpr std::size_t kMaxRevisionCommands = 32;

// The author of every revision and command the legacy migration imports.
inline constexpr std::string_view kMigrationActorKind = "migration";
inline constexpr std::string_view kMigrationActorId = "legacy-vastu-migration-v1";

// Checks `input` for an append by `owner_id` to `project_id`, stopping at the
// first rule that fails. When the input passes and `snapshot_text` is given,
// it receives the snapshot's compact text, written on the way (the stored
// form, which prepare_revision_rows then need not write again).
[[nodiscard]] SpatialResult<void> validate_revision_append(std::string_view owner_id,
                                                           std::string_view project_id,
                                                           const SpatialRevisionAppendInput& input,
                                                           std::string* snapshot_text = nullptr);

// The payload rules of the command's `type`; an unknown type, or a payload
// that is no object, fails.
[[nodiscard]] SpatialResult<void> validate_command_payload(const SpatialCommand& command,
                                                           std::string_view owner_id,
                                                           std::string_view project_id);

// With a migration report (`migration`), the migration author; otherwise a
// "user" whose id is the owner id, byte for byte.
[[nodiscard]] bool check_author(const SpatialActor& actor, std::string_view owner_id,
                                bool migration) noexcept;

// True when the two differ in `kind` or `id`, byte for byte.
[[nodiscard]] bool actors_differ(const SpatialActor& a, const SpatialActor& b) noexcept;

}  // namespace vk::spatial
