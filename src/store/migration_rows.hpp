#pragma once
// The records of the legacy floor-plan migration as the store reads them, and
// the values the migration hands to the store: its report, its access
// argument and the store's table of legacy sources. Plain values; JSON
// columns are kept as their stored text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/value.hpp"

namespace vk::store {

// The stage of a migration run, in the order a run passes through them.
enum class MigrationStage : std::uint8_t {
  Inventoried,
  BackupComplete,
  ProjectCreated,
  RevisionsImported,
  ArtifactsImported,
  Verified,
  LegacyHidden,
};

// The stored text of a stage ("INVENTORIED" ... "LEGACY_HIDDEN").
[[nodiscard]] std::string_view migration_stage_text(MigrationStage stage) noexcept;
// The stage whose stored text is exactly `text` (case-sensitive); none for any
// other text.
[[nodiscard]] std::optional<MigrationStage> migration_stage_from_text(
    std::string_view text) noexcept;

// One row of spatial_migration_runs.
struct MigrationRun {
  std::string id;
  std::string owner_id;
  std::optional<std::string> project_id;  // absent until the run has created its project
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  MigrationStage stage = MigrationStage::Inventoried;
  std::string resolution;  // "ACTIVE" or "ROLLED_BACK"; not parsed
  std::optional<std::string> rollback_reference;
  std::string created_at;
  std::string updated_at;
};

// One row of spatial_migration_items.
struct MigrationItem {
  std::string id;  // migration_item_id of run, source key and checksum
  std::string run_id;
  std::string source_key;
  std::string source_checksum;
  std::string status;  // "PENDING", "IMPORTED", "RECOVERY_ONLY", "SKIPPED_AMBIGUOUS"; not parsed
  std::optional<std::string> destination_json;
  std::optional<std::string> warning_json;
  std::string updated_at;
};

// One row of spatial_migration_backups.
struct MigrationBackup {
  std::string id;
  std::string run_id;
  std::int64_t encryption_version = 0;
  std::string algorithm;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string checksum;
  std::string verified_at;
  std::string created_at;
};

// One entry of a migration report's `sources`.
struct MigrationReportSource {
  std::string source_key;
  std::string source_checksum;
  std::string parsed_status;  // "VALID", "MALFORMED" or "CONFLICTING"
  std::string role;
  std::string disposition;  // "IMPORTED", "RECOVERY_ONLY" or "SKIPPED_AMBIGUOUS"
  // An object: `recoveryReference`, and for "IMPORTED" one of `revisionId`
  // and `artifactId`.
  json::Value destination;
  std::vector<std::string> warnings;
};

// The report the migration stores in `migration_report_json` of the one
// revision it appends (`migrationVersion` is always the integer 1).
struct MigrationReport {
  std::string inventory_checksum;
  std::string backup_id;
  std::string project_id;
  std::vector<MigrationReportSource> sources;
};

// The input of a run's begin, as it arrived (its rules are checked by the
// command and, for the source count, by begin_migration_run again).
struct MigrationBeginInput {
  std::string run_id;
  std::string owner_id;
  std::string inventory_checksum;
  std::int64_t source_count = 0;
  std::string created_at;
};

// The access argument of the migration's revision and artifact imports.
struct MigrationAccessInput {
  std::string owner_id;
  std::string run_id;
  std::string inventory_checksum;
  std::string project_id;
};

// The store's table of the legacy sources: key and role, in the order of the
// migration's source registry. The two must stay in step.
struct LegacySource {
  std::string_view key;
  std::string_view role;
};

inline constexpr std::array<LegacySource, 12> kLegacySources{{
    {"vk-vastu-floorplan", "CANONICAL_GEOMETRY"},
    {"vk-vastu-plan", "ALTERNATE_GEOMETRY"},
    {"vk-vastu-cad", "ALTERNATE_GEOMETRY"},
    {"vk-vastu-graph", "ALTERNATE_GEOMETRY"},
    {"vk-vastu-property", "ATTACHMENT"},
    {"vk-vastu-dosha-placements", "ATTACHMENT"},
    {"vk-vastu-ayadi-dims", "ATTACHMENT"},
    {"vk-vastu-remedy-checklist", "ATTACHMENT"},
    {"vk-vastu-plan-compare", "REFERENCED_ARTIFACT"},
    {"vk-vastu-3d-capture", "REFERENCED_ARTIFACT"},
    {"vk-vastu-world-jobs", "REFERENCED_ARTIFACT"},
    {"indexeddb:velkor-vastu/captures", "REFERENCED_ARTIFACT"},
}};

// The position (0 to 11) and role of `source_key` in the table, by exact byte
// comparison; none for any other key, also one differing only in case.
[[nodiscard]] std::optional<std::pair<std::size_t, std::string_view>> legacy_source_role(
    std::string_view source_key) noexcept;

}  // namespace vk::store
