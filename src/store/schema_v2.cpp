#include "store/schema_migrations.hpp"

namespace vk::store {

// The spatial repository's tables. Plain CREATE statements: this migration runs
// once, inside its own transaction. A digest column holds exactly 64 lower-case
// hex digits; two foreign keys are deferred to COMMIT so that a project and its
// first revision, or a revision and its parent, may be written in either order.
constinit const std::string_view kSchemaV2Sql = R"sql(
-- Migration 0002_astro_vastu_spatial.

CREATE TABLE astro_vastu_projects (
    id                     TEXT PRIMARY KEY NOT NULL,
    owner_id               TEXT NOT NULL,
    organization_id        TEXT,
    title                  TEXT NOT NULL CHECK(length(title) BETWEEN 1 AND 200),
    property_program       TEXT NOT NULL,
    locale                 TEXT NOT NULL CHECK(length(locale) BETWEEN 1 AND 35),
    display_unit           TEXT NOT NULL,
    active_revision_id     TEXT,
    active_revision_hash   TEXT CHECK(active_revision_hash IS NULL OR (length(active_revision_hash) = 64 AND active_revision_hash NOT GLOB '*[^0-9a-f]*')),
    active_revision_number INTEGER NOT NULL DEFAULT 0,
    created_at             TEXT NOT NULL,
    updated_at             TEXT NOT NULL,
    deleted_at             TEXT,
    CHECK(
        (active_revision_id IS NULL AND active_revision_hash IS NULL AND active_revision_number = 0)
        OR (active_revision_id IS NOT NULL AND active_revision_hash IS NOT NULL AND active_revision_number > 0)
    ),
    UNIQUE(owner_id, id),
    FOREIGN KEY (id, active_revision_id, active_revision_hash)
        REFERENCES spatial_revisions(project_id, id, content_hash) DEFERRABLE INITIALLY DEFERRED
);

CREATE TABLE spatial_revisions (
    id                       TEXT PRIMARY KEY NOT NULL,
    project_id               TEXT NOT NULL,
    revision_number          INTEGER NOT NULL CHECK(revision_number > 0),
    parent_revision_id       TEXT,
    parent_content_hash      TEXT CHECK(parent_content_hash IS NULL OR (length(parent_content_hash) = 64 AND parent_content_hash NOT GLOB '*[^0-9a-f]*')),
    schema_version           INTEGER NOT NULL CHECK(schema_version > 0),
    content_hash             TEXT NOT NULL CHECK(length(content_hash) = 64 AND content_hash NOT GLOB '*[^0-9a-f]*'),
    normalized_snapshot_json TEXT NOT NULL CHECK(json_valid(normalized_snapshot_json)),
    ordered_command_ids_json TEXT NOT NULL CHECK(json_valid(ordered_command_ids_json) AND json_type(ordered_command_ids_json) = 'array' AND json_array_length(ordered_command_ids_json) > 0),
    verification_state       TEXT NOT NULL,
    provenance_digest        TEXT NOT NULL CHECK(length(provenance_digest) = 64 AND provenance_digest NOT GLOB '*[^0-9a-f]*'),
    engine_provenance_json   TEXT NOT NULL CHECK(json_valid(engine_provenance_json)),
    author_json              TEXT NOT NULL CHECK(json_valid(author_json)),
    reason                   TEXT NOT NULL CHECK(length(reason) BETWEEN 1 AND 200),
    migration_report_json    TEXT CHECK(migration_report_json IS NULL OR json_valid(migration_report_json)),
    created_at               TEXT NOT NULL,
    CHECK((parent_revision_id IS NULL AND parent_content_hash IS NULL)
          OR (parent_revision_id IS NOT NULL AND parent_content_hash IS NOT NULL)),
    CHECK((revision_number = 1 AND parent_revision_id IS NULL)
          OR (revision_number > 1 AND parent_revision_id IS NOT NULL)),
    UNIQUE(project_id, id),
    UNIQUE(project_id, id, content_hash),
    UNIQUE(project_id, revision_number),
    UNIQUE(project_id, content_hash),
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, parent_revision_id, parent_content_hash)
        REFERENCES spatial_revisions(project_id, id, content_hash) DEFERRABLE INITIALLY DEFERRED
);

CREATE TABLE spatial_commands (
    id                      TEXT PRIMARY KEY NOT NULL,
    project_id              TEXT NOT NULL,
    result_revision_id      TEXT NOT NULL,
    ordinal                 INTEGER NOT NULL CHECK(ordinal >= 0),
    actor_json              TEXT NOT NULL CHECK(json_valid(actor_json)),
    user_id                 TEXT,
    device_id               TEXT NOT NULL,
    idempotency_key         TEXT NOT NULL,
    base_revision_hash      TEXT CHECK(base_revision_hash IS NULL OR (length(base_revision_hash) = 64 AND base_revision_hash NOT GLOB '*[^0-9a-f]*')),
    type                    TEXT NOT NULL,
    schema_version          INTEGER NOT NULL CHECK(schema_version > 0),
    normalized_payload_json TEXT NOT NULL CHECK(json_valid(normalized_payload_json)),
    payload_hash            TEXT NOT NULL CHECK(length(payload_hash) = 64 AND payload_hash NOT GLOB '*[^0-9a-f]*'),
    created_at              TEXT NOT NULL,
    UNIQUE(project_id, device_id, idempotency_key),
    UNIQUE(result_revision_id, ordinal),
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, result_revision_id) REFERENCES spatial_revisions(project_id, id) ON DELETE CASCADE
);

CREATE TABLE spatial_artifacts (
    id                     TEXT PRIMARY KEY NOT NULL,
    project_id             TEXT NOT NULL,
    revision_id            TEXT NOT NULL,
    owner_id               TEXT NOT NULL,
    kind                   TEXT NOT NULL,
    storage_manifest_json  TEXT NOT NULL CHECK(json_valid(storage_manifest_json)),
    key_version            INTEGER NOT NULL CHECK(key_version > 0),
    encryption_version     INTEGER NOT NULL CHECK(encryption_version = 1),
    nonce                  BLOB NOT NULL CHECK(length(nonce) = 12),
    ciphertext             BLOB NOT NULL CHECK(length(ciphertext) >= 16),
    ciphertext_checksum    TEXT NOT NULL CHECK(length(ciphertext_checksum) = 64 AND ciphertext_checksum NOT GLOB '*[^0-9a-f]*'),
    media_asset_id         TEXT,
    engine_version         TEXT NOT NULL,
    engine_provenance_json TEXT NOT NULL CHECK(json_valid(engine_provenance_json)),
    created_at             TEXT NOT NULL,
    updated_at             TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (owner_id, project_id) REFERENCES astro_vastu_projects(owner_id, id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, revision_id) REFERENCES spatial_revisions(project_id, id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, key_version) REFERENCES spatial_project_key_envelopes(project_id, key_version)
);

CREATE TABLE spatial_analyses (
    id                     TEXT PRIMARY KEY NOT NULL,
    project_id             TEXT NOT NULL,
    revision_id            TEXT NOT NULL,
    owner_id               TEXT NOT NULL,
    status                 TEXT NOT NULL CHECK(status IN ('QUEUED','RUNNING','SUCCEEDED','FAILED','CANCELLED')),
    result_json            TEXT CHECK(result_json IS NULL OR json_valid(result_json)),
    engine_version         TEXT NOT NULL,
    engine_provenance_json TEXT NOT NULL CHECK(json_valid(engine_provenance_json)),
    started_at             TEXT,
    completed_at           TEXT,
    created_at             TEXT NOT NULL,
    updated_at             TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (owner_id, project_id) REFERENCES astro_vastu_projects(owner_id, id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, revision_id) REFERENCES spatial_revisions(project_id, id) ON DELETE CASCADE
);

CREATE TABLE spatial_migration_runs (
    id                 TEXT PRIMARY KEY NOT NULL,
    owner_id           TEXT NOT NULL,
    project_id         TEXT,
    inventory_checksum TEXT NOT NULL CHECK(length(inventory_checksum) = 64 AND inventory_checksum NOT GLOB '*[^0-9a-f]*'),
    source_count       INTEGER NOT NULL CHECK(source_count BETWEEN 1 AND 1024),
    stage              TEXT NOT NULL CHECK(stage IN ('INVENTORIED','BACKUP_COMPLETE','PROJECT_CREATED','REVISIONS_IMPORTED','ARTIFACTS_IMPORTED','VERIFIED','LEGACY_HIDDEN')),
    resolution         TEXT NOT NULL DEFAULT 'ACTIVE' CHECK(resolution IN ('ACTIVE','ROLLED_BACK')),
    rollback_reference TEXT,
    created_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    UNIQUE(owner_id, inventory_checksum),
    FOREIGN KEY (owner_id, project_id) REFERENCES astro_vastu_projects(owner_id, id) ON DELETE RESTRICT
);

CREATE TABLE spatial_migration_items (
    id               TEXT PRIMARY KEY NOT NULL CHECK(length(id) = 64 AND id NOT GLOB '*[^0-9a-f]*'),
    run_id           TEXT NOT NULL,
    source_key       TEXT NOT NULL,
    source_checksum  TEXT NOT NULL CHECK(length(source_checksum) = 64 AND source_checksum NOT GLOB '*[^0-9a-f]*'),
    status           TEXT NOT NULL CHECK(status IN ('PENDING','IMPORTED','RECOVERY_ONLY','SKIPPED_AMBIGUOUS')),
    destination_json TEXT CHECK(destination_json IS NULL OR json_valid(destination_json)),
    warning_json     TEXT CHECK(warning_json IS NULL OR json_valid(warning_json)),
    updated_at       TEXT NOT NULL,
    UNIQUE(run_id, source_key, source_checksum),
    FOREIGN KEY (run_id) REFERENCES spatial_migration_runs(id) ON DELETE CASCADE
);

CREATE TABLE spatial_migration_backups (
    id                 TEXT PRIMARY KEY NOT NULL,
    run_id             TEXT NOT NULL UNIQUE,
    encryption_version INTEGER NOT NULL CHECK(encryption_version = 1),
    algorithm          TEXT NOT NULL CHECK(algorithm = 'AES-256-GCM'),
    nonce              BLOB NOT NULL CHECK(length(nonce) = 12),
    ciphertext         BLOB NOT NULL CHECK(length(ciphertext) >= 16),
    checksum           TEXT NOT NULL CHECK(length(checksum) = 64 AND checksum NOT GLOB '*[^0-9a-f]*'),
    verified_at        TEXT NOT NULL,
    created_at         TEXT NOT NULL,
    FOREIGN KEY (run_id) REFERENCES spatial_migration_runs(id) ON DELETE CASCADE
);

CREATE TABLE spatial_project_key_envelopes (
    project_id         TEXT NOT NULL,
    key_version        INTEGER NOT NULL CHECK(key_version > 0),
    wrapping_algorithm TEXT NOT NULL CHECK(wrapping_algorithm = 'AES-256-GCM'),
    nonce              BLOB NOT NULL CHECK(length(nonce) = 12),
    ciphertext         BLOB NOT NULL CHECK(length(ciphertext) >= 48),
    is_current         INTEGER NOT NULL CHECK(is_current IN (0, 1)),
    created_at         TEXT NOT NULL,
    PRIMARY KEY(project_id, key_version),
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE
);

CREATE TABLE spatial_project_key_rotations (
    project_id         TEXT PRIMARY KEY NOT NULL,
    from_key_version   INTEGER NOT NULL CHECK(from_key_version > 0),
    target_key_version INTEGER NOT NULL CHECK(target_key_version > from_key_version),
    phase              TEXT NOT NULL CHECK(phase IN ('PREPARED','REWRAPPING','VERIFIED','COMPLETE')),
    started_at         TEXT NOT NULL,
    updated_at         TEXT NOT NULL,
    FOREIGN KEY (project_id) REFERENCES astro_vastu_projects(id) ON DELETE CASCADE,
    FOREIGN KEY (project_id, from_key_version) REFERENCES spatial_project_key_envelopes(project_id, key_version),
    FOREIGN KEY (project_id, target_key_version) REFERENCES spatial_project_key_envelopes(project_id, key_version)
);

CREATE UNIQUE INDEX spatial_project_key_current_key
    ON spatial_project_key_envelopes(project_id) WHERE is_current = 1;
CREATE INDEX astro_vastu_projects_owner_updated_idx
    ON astro_vastu_projects(owner_id, updated_at DESC);
CREATE INDEX astro_vastu_projects_organization_updated_idx
    ON astro_vastu_projects(organization_id, updated_at DESC);
CREATE INDEX spatial_revisions_project_created_idx
    ON spatial_revisions(project_id, created_at DESC);
CREATE INDEX spatial_commands_project_revision_idx
    ON spatial_commands(project_id, result_revision_id);
CREATE INDEX spatial_artifacts_project_revision_owner_idx
    ON spatial_artifacts(project_id, revision_id, owner_id);
CREATE INDEX spatial_analyses_project_revision_owner_idx
    ON spatial_analyses(project_id, revision_id, owner_id);

CREATE TRIGGER spatial_revisions_reject_update
BEFORE UPDATE ON spatial_revisions
BEGIN
    SELECT RAISE(ABORT, 'immutable spatial revision');
END;

CREATE TRIGGER spatial_commands_reject_update
BEFORE UPDATE ON spatial_commands
BEGIN
    SELECT RAISE(ABORT, 'immutable spatial command');
END;
)sql";

}  // namespace vk::store
