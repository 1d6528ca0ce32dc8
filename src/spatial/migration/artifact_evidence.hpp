#pragma once
// Whether a stored migration artifact really carries the legacy source it
// claims: the evidence an item's settling and a run's import verification
// both require of every artifact a migration item names. Each caller maps a
// refusal to its own error, so the check only answers yes or no.
#include <string_view>

#include "json/value.hpp"
#include "spatial/migration/pre_migration_snapshot.hpp"
#include "store/project_rows.hpp"

namespace vk::migration {

// True when `artifact`, whose payload opened to `payload`, is the migration
// artifact of `source` for the owner's project of the run of
// `inventory_checksum`:
//  - its manifest reads as an object of exactly "label", a string, and its
//    engine provenance reads as JSON;
//  - kind, label, engine version, payload and provenance pass the metadata
//    binding (check_migration_artifact_metadata) for `inventory_checksum`,
//    so the provenance is exactly the source's migration metadata;
//  - it belongs to `owner_id` and `project_id`;
//  - the payload's "sourceKey", "sourceChecksum", "parsedStatus" and "role"
//    are the source's, and its "value" equals the source's parsed content
//    (json_values_equal; a source without parsed content never passes).
// Pure; any thread.
[[nodiscard]] bool check_migration_artifact_evidence(std::string_view owner_id,
                                                     std::string_view inventory_checksum,
                                                     std::string_view project_id,
                                                     const store::StoredArtifact& artifact,
                                                     const json::Value& payload,
                                                     const LegacySourceResult& source);

}  // namespace vk::migration
