/*
 * Writes by plain SQL the rows a finished or half-finished migration would leave, so that tests
 * can read or damage them without running one. A Scenario holds the parts that vary; its
 * standard() fills the sources first and derives the report and the expected list from them, and
 * seed() then turns the scenario into rows. Rows go in so that each one finds what it refers to
 * already stored. The constants tie the tables together, as the same ids and inventory checksum
 * recur in several of them. The connection must already have the schema, and a database takes one
 * seed, because the ids are fixed.
 */
#pragma once
// A migration run as the legacy migration leaves it on an encrypted file: the
// run at a chosen stage, its backup, its project with the one migration
// revision and command, the project's first key envelope, one item per
// reported source and the artifact an imported attachment names. Tests
// change the scenario before seeding (stored revisions are immutable) or the
// rows with plain SQL afterwards.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "json/compact.hpp"
#include "json/value.hpp"
#include "key_rows.hpp"
#include "store/column_reader.hpp"
#include "store/connection.hpp"
#include "store/migration_guards.hpp"
#include "store/migration_queries.hpp"
#include "store/schema_migrations.hpp"
#include "store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vk::store::testing {

inline const std::string kOwner = "owner-a";
inline const std::string kRunId = "run-1";
inline const std::string kProjectId = "proj-1";
inline const std::string kRevisionId = "rev-1";
inline const std::string kBackupId = "backup-1";
inline const std::string kArtifactId = "art-1";
// Checksums in the seed repeat one character of their own, a and b here, c to f in seed(), 1 to 3
// for the sources, so two values swapped between columns cannot compare equal.
inline const std::string kInventory(64, 'a');
inline const std::string kContentHash(64, 'b');
inline const std::string kCreated = "2024-05-01T10:00:00Z";
inline constexpr std::string_view kMigrationReason = "Loss-safe import of legacy Vevir floorplan";
inline constexpr std::string_view kMigrationEngine = "legacy-vastu-migration-v1";

// One source in both its roles: `source` is what the inventory says of it, the other fields are
// what the migration decided, which goes into the report and the item row alike.
struct SeedSource {
  ExpectedSource source;
  std::string disposition;
  json::Value destination;
  json::Value warnings = json::Value::array();
};

// The fields are plain data and do not follow each other. A change to `sources` after standard()
// reaches the item rows and the run's source count but not `report` or `expected`, so a test
// either makes them disagree on purpose or assigns report_from_sources() again.
struct Scenario {
  std::string stage = "LEGACY_HIDDEN";
  std::string snapshot_json = R"({"rooms":[],"version":2})";
  std::vector<SeedSource> sources;
  // The report as stored; built from `sources` by default().
  json::Value report;
  // The inventory's view of the sources, as the caller passes it.
  std::vector<ExpectedSource> expected;
  std::string verification_state = "DRAFT";
  // Names the one command seed() writes, whose id is the literal cmd-1. Changing this list leaves
  // that row as it is, so the two then disagree.
  std::string ordered_ids_json = R"(["cmd-1"])";
  std::int64_t command_ordinal = 0;
  // When false, the attachment's destination still names the artifact but its row is absent.
  bool with_artifact = true;

  // Three sources in table order: the floor plan imported as the revision,
  // an alternate geometry kept for recovery, an attachment imported as an
  // artifact.
  static Scenario standard() {
    Scenario scenario;
    // The order carries through to the report, the expected list and the item inserts, as each
    // walks this vector. The attachment's key and checksum are written out again in the artifact's
    // provenance in seed(), so both places change together.
    scenario.sources = {
        {{"vk-vastu-floorplan", std::string(64, '1'), "VALID", "CANONICAL_GEOMETRY"},
         "IMPORTED",
         {{"recoveryReference", kBackupId}, {"revisionId", kRevisionId}}},
        {{"vk-vastu-plan", std::string(64, '2'), "MALFORMED", "ALTERNATE_GEOMETRY"},
         "RECOVERY_ONLY",
         {{"recoveryReference", kBackupId}},
         json::Value::array({"plan did not parse"})},
        {{"vk-vastu-property", std::string(64, '3'), "VALID", "ATTACHMENT"},
         "IMPORTED",
         {{"recoveryReference", kBackupId}, {"artifactId", kArtifactId}}},
    };
    scenario.report = scenario.report_from_sources();
    for (const auto& seed : scenario.sources) scenario.expected.push_back(seed.source);
    return scenario;
  }

  // Works from the current sources and leaves the `report` field alone; the caller assigns the
  // result.
  [[nodiscard]] json::Value report_from_sources() const {
    json::Value entries = json::Value::array();
    for (const auto& seed : sources) {
      entries.push_back({{"sourceKey", seed.source.source_key},
                         {"sourceChecksum", seed.source.source_checksum},
                         {"parsedStatus", seed.source.parsed_status},
                         {"role", seed.source.role},
                         {"disposition", seed.disposition},
                         {"destination", seed.destination},
                         {"warnings", seed.warnings}});
    }
    return {{"migrationVersion", 1},
            {"inventoryChecksum", kInventory},
            {"backupId", kBackupId},
            {"projectId", kProjectId},
            {"sources", entries}};
  }
};

// Takes the result unchecked, so the value must be one that can be serialized.
inline std::string compact(const json::Value& value) { return *json::to_compact_json(value); }

// Leaves the active revision columns unset, for tests that need a project before it has a head.
// Nonce and wrapped key are filler bytes.
inline void seed_project_without_head(Connection& connection, const std::string& owner,
                                      const std::string& project_id) {
  sql(connection,
      "INSERT INTO astro_vastu_projects (id, owner_id, title, property_program, locale, "
      "display_unit, created_at, updated_at) VALUES (?1, ?2, 'Hall', 'residential', 'en-GB', "
      "'metre', ?3, ?3)",
      {project_id, owner, kCreated});
  const std::vector<std::uint8_t> nonce(12, 7);
  const std::vector<std::uint8_t> wrapped(48, 9);
  insert_envelope(connection, project_id, 1, nonce, wrapped, true, kCreated);
}

// Scenario values are written as given and not compared with each other, which lets a test store a
// report or an ordinal that contradicts the other rows.
inline void seed(Connection& connection, const Scenario& scenario) {
  const json::Value author = {{"kind", "migration"}, {"id", kMigrationEngine}};
  seed_project_without_head(connection, kOwner, kProjectId);
  // Content hash and provenance digest are fillers, not computed from the snapshot, so a changed
  // snapshot_json leaves them as they are.
  sql(connection,
      "INSERT INTO spatial_revisions (id, project_id, revision_number, schema_version, "
      "content_hash, normalized_snapshot_json, ordered_command_ids_json, verification_state, "
      "provenance_digest, engine_provenance_json, author_json, reason, migration_report_json, "
      "created_at) VALUES (?1, ?2, 1, 2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {kRevisionId, kProjectId, kContentHash, scenario.snapshot_json, scenario.ordered_ids_json,
       scenario.verification_state, std::string(64, 'c'),
       compact({{"migrationVersion", 1},
                {"adapter", "floorPlanV1ToSpatialProject"},
                {"inventoryChecksum", kInventory}}),
       compact(author), kMigrationReason, compact(scenario.report), kCreated});
  // The snapshot text is spliced in unparsed, so it must be valid JSON itself; the default gives
  // {"snapshot":{"rooms":[],"version":2}}.
  sql(connection,
      "INSERT INTO spatial_commands (id, project_id, result_revision_id, ordinal, actor_json, "
      "device_id, idempotency_key, type, schema_version, normalized_payload_json, payload_hash, "
      "created_at) VALUES ('cmd-1', ?1, ?2, ?3, ?4, ?5, 'import-1', 'snapshot.initialize', 1, "
      "?6, ?7, ?8)",
      {kProjectId, kRevisionId, scenario.command_ordinal, compact(author), kMigrationEngine,
       "{\"snapshot\":" + scenario.snapshot_json + "}", std::string(64, 'd'), kCreated});
  // Project and revision name each other, so the head is set once both rows exist. Its hash and
  // number repeat those of the revision row.
  sql(connection,
      "UPDATE astro_vastu_projects SET active_revision_id = ?1, active_revision_hash = ?2, "
      "active_revision_number = 1 WHERE id = ?3",
      {kRevisionId, kContentHash, kProjectId});

  // The source count follows the vector at seeding time, 3 for the standard scenario.
  sql(connection,
      "INSERT INTO spatial_migration_runs (id, owner_id, project_id, inventory_checksum, "
      "source_count, stage, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
      {kRunId, kOwner, kProjectId, kInventory, static_cast<std::int64_t>(scenario.sources.size()),
       scenario.stage, kCreated});
  const std::vector<std::uint8_t> nonce(12, 1);
  const std::vector<std::uint8_t> ciphertext(40, 2);
  sql(connection,
      "INSERT INTO spatial_migration_backups (id, run_id, encryption_version, algorithm, nonce, "
      "ciphertext, checksum, verified_at, created_at) VALUES (?1, ?2, 1, 'AES-256-GCM', ?3, ?4, "
      "?5, ?6, ?6)",
      {kBackupId, kRunId, std::span<const std::uint8_t>(nonce),
       std::span<const std::uint8_t>(ciphertext), std::string(64, 'e'), kCreated});

  for (const auto& seed : scenario.sources) {
    // The item id is derived from run, key and checksum, so a test can recompute it to find the
    // row.
    sql(connection,
        "INSERT INTO spatial_migration_items (id, run_id, source_key, source_checksum, status, "
        "destination_json, warning_json, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {migration_item_id(kRunId, seed.source.source_key, seed.source.source_checksum), kRunId,
         seed.source.source_key, seed.source.source_checksum, seed.disposition,
         compact(seed.destination), compact(seed.warnings), kCreated});
  }
  if (scenario.with_artifact) {
    const std::vector<std::uint8_t> sealed(32, 5);
    sql(connection,
        "INSERT INTO spatial_artifacts (id, project_id, revision_id, owner_id, kind, "
        "storage_manifest_json, key_version, encryption_version, nonce, ciphertext, "
        "ciphertext_checksum, engine_version, engine_provenance_json, created_at, updated_at) "
        "VALUES (?1, ?2, ?3, ?4, 'LEGACY_ATTACHMENT', '{}', 1, 1, ?5, ?6, ?7, ?8, ?9, ?10, ?10)",
        {kArtifactId, kProjectId, kRevisionId, kOwner, std::span<const std::uint8_t>(nonce),
         std::span<const std::uint8_t>(sealed), std::string(64, 'f'), kMigrationEngine,
         compact({{"migrationVersion", 1},
                  {"inventoryChecksum", kInventory},
                  {"sourceKey", "vk-vastu-property"},
                  {"sourceChecksum", std::string(64, '3')}}),
         kCreated});
  }
}

}  // namespace vk::store::testing
