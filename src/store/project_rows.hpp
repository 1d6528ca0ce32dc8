#pragma once
// The records of the project repository's tables as the store reads and
// writes them. They are plain values; the spatial repository writes them to
// the interface and the migration compares them. Texts are UTF-8 and JSON
// columns are kept as their stored (compact) text.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk::store {

// One row of astro_vastu_projects.
struct SpatialProject {
  std::string id;
  std::string owner_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::string property_program;
  std::string locale;
  std::string display_unit;
  std::optional<std::string> active_revision_id;
  std::optional<std::string> active_revision_hash;
  std::int64_t active_revision_number = 0;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
};

// A validated request to create a project: the values of the new row.
struct SpatialProjectCreateInput {
  std::string project_id;
  std::string owner_id;
  std::optional<std::string> organization_id;
  std::string title;
  std::string property_program;
  std::string locale;
  std::string display_unit;
  std::string created_at;
};

// One row of spatial_project_key_envelopes, without its is_current flag.
struct ProjectKeyEnvelope {
  std::string project_id;
  std::int64_t key_version = 0;
  std::string wrapping_algorithm;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string created_at;
};

// One row of spatial_revisions; the command ids are the column's JSON array.
struct StoredRevision {
  std::string id;
  std::string project_id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  std::string content_hash;
  std::string normalized_snapshot_json;
  std::vector<std::string> ordered_command_ids;
  std::string verification_state;
  std::string provenance_digest;
  std::string engine_provenance_json;
  std::string author_json;
  std::string reason;
  std::optional<std::string> migration_report_json;
  std::string created_at;
};

// One command of a revision; its ordinal is its place in the revision's list.
struct StoredCommand {
  std::string id;
  std::string actor_json;
  std::optional<std::string> user_id;
  std::string device_id;
  std::string idempotency_key;
  std::optional<std::string> base_revision_hash;
  std::string type;
  std::int64_t schema_version = 0;
  std::string normalized_payload_json;
  std::string payload_hash;
};

// One row of spatial_artifacts.
struct StoredArtifact {
  std::string id;
  std::string project_id;
  std::string revision_id;
  std::string owner_id;
  std::string kind;
  std::string storage_manifest_json;
  std::int64_t key_version = 0;
  std::int64_t encryption_version = 0;
  std::vector<std::uint8_t> nonce;
  std::vector<std::uint8_t> ciphertext;
  std::string ciphertext_checksum;
  std::optional<std::string> media_asset_id;
  std::string engine_version;
  std::string engine_provenance_json;
  std::string created_at;
  std::string updated_at;
};

// One recorded item of a migration run, as the stage checks read it.
struct RecordedItemRow {
  std::string source_key;
  std::string source_checksum;
  std::string status;
  std::optional<std::string> destination_json;
  std::optional<std::string> warning_json;
};

// Both absent, or both present with identical bytes.
[[nodiscard]] bool optional_text_eq(const std::optional<std::string>& a,
                                    const std::optional<std::string>& b) noexcept;

// True when the first `n` entries of both lists are byte-equal pair by pair.
// The caller compares the lengths; an `n` beyond either list is false.
[[nodiscard]] bool text_lists_equal(std::span<const std::string> list,
                                    std::span<const std::string_view> views,
                                    std::size_t n) noexcept;

}  // namespace vk::store
