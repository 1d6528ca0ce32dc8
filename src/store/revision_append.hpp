#pragma once
// Appending one revision and its commands to a project's chain: one
// "BEGIN DEFERRED" transaction on the store connection, under the store lock.
// An append whose commands are already stored for the same revision is
// answered from the stored rows (a replay) without writing anything; a fresh
// append is a compare-and-set on the project's head.
//
// Also the contract of the single revision a legacy migration run imports,
// and the small helpers that other statement owners share.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"
#include "json/value.hpp"
#include "store/local_store.hpp"
#include "store/project_rows.hpp"
#include "store/sqlite.hpp"
#include "store/store_error.hpp"

namespace vk::store {

// Everything the transaction writes for one revision, made before it starts.
// The project comes from the append's argument and the ordered command id
// list from `commands`.
struct PreparedRevision {
  std::string id;
  std::int64_t revision_number = 0;
  std::optional<std::string> parent_revision_id;
  std::optional<std::string> parent_content_hash;
  std::int64_t schema_version = 0;
  std::string content_hash;
  std::string normalized_snapshot_json;
  std::string verification_state;
  std::string provenance_digest;
  std::string engine_provenance_json;
  std::string author_json;
  std::string reason;
  std::optional<std::string> migration_report_json;
  std::string created_at;
  // In list order; a command's ordinal is its position.
  std::vector<StoredCommand> commands;
};

// The way in of a legacy migration run: the run and the inventory checksum it
// was started with.
struct MigrationRevisionAccess {
  std::string run_id;
  std::string inventory_checksum;
};

struct RevisionAppendOutcome {
  // The revision as stored: the replayed one, or the new one read back.
  StoredRevision revision;
  // Answered from stored rows.
  bool replayed = false;
  // This call moved the project's head (a fresh append).
  bool active_revision_moved = false;
};

inline constexpr std::size_t kMaxRevisionCommandCount = 32;

// Appends `revision` to `project_id` of `owner_id`. Without `migration`, the
// project must be visible to the owner; with it, the run must be the owner's
// active run of that project and checksum, with a backup, between
// "PROJECT_CREATED" and "VERIFIED", and the revision must keep the migration
// contract (`check_migration_revision_rows`).
// Errors: Invalid "revision command count is invalid" (0 or above 32; nothing
// read), "migration revision contract is invalid", "revision number does not
// extend the active head", "revision command identifiers are invalid";
// NotFound (run or project); Conflict "partial_replay" /
// "idempotency_conflict" (commands stored, not all or not as sent),
// "migration_revision_stage_conflict" (a fresh migration append past
// "PROJECT_CREATED"), "cas_conflict" (the parent is not the head); database
// failures as store_error_from_sqlite. A failure leaves the database as it was.
// Blocks for the store lock until the transaction ends (caller: state lock shared).
[[nodiscard]] StoreResult<RevisionAppendOutcome> append_revision(
    LocalStore& store, std::string_view owner_id, std::string_view project_id,
    const std::optional<MigrationRevisionAccess>& migration, PreparedRevision&& revision);

// The contract of the revision a migration run imports. Fails with Invalid
// "migration revision contract is invalid", naming no condition. Pure.
[[nodiscard]] StoreResult<void> check_migration_revision_rows(const PreparedRevision& revision,
                                                              std::string_view project_id,
                                                              std::string_view inventory_checksum,
                                                              std::string_view backup_id);

// The members of `value` when it is an object with exactly `keys.size()`
// members, every listed key among them; otherwise nullptr.
[[nodiscard]] const json::Value::object_t* json_object_has_exactly_keys(
    const json::Value& value, std::span<const std::string_view> keys) noexcept;

// The number of revisions of `project_id` with this id and content hash.
// Runs on the caller's connection and transaction.
[[nodiscard]] StoreResult<std::int64_t> count_parent_revision(Connection& connection,
                                                              std::string_view project_id,
                                                              std::string_view parent_revision_id,
                                                              std::string_view parent_content_hash);

// The command ids in list order.
[[nodiscard]] std::vector<std::string> collect_command_ids(std::span<const StoredCommand> commands);

// A compact JSON array of JSON strings ("[\"a\",\"b\"]"). Fails with
// InvalidText when a text is not well-formed UTF-8.
[[nodiscard]] Expected<std::string, json::JsonError> write_json_string_array(
    std::span<const std::string> texts);

}  // namespace vk::store
