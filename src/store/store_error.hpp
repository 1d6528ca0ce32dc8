#pragma once
// The encrypted store's only error value: a kind, one fixed sentence, and an
// optional JSON object of snake_case details. Details never leave the native
// side; callers map a store error to their own error by its kind alone.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/expected.hpp"

namespace vk::store {

enum class StoreErrorKind : std::uint8_t { Invalid, Conflict, Integrity, NotFound, Internal };

// The fixed sentences a store error carries.
namespace msg {
inline constexpr std::string_view kLocalStore = "local store error";
inline constexpr std::string_view kIntegrity = "local store integrity error";
inline constexpr std::string_view kPool = "local store pool error";
inline constexpr std::string_view kInvalidEmbeddedSet = "migrations: invalid embedded set";
inline constexpr std::string_view kMigrationFailed = "migration failed";
inline constexpr std::string_view kParentDirCreateFailed = "local store parent dir create failed";
inline constexpr std::string_view kRepositoryConflict = "spatial repository conflict";
inline constexpr std::string_view kMigrationConflict = "spatial migration conflict";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kCommandCountInvalid = "revision command count is invalid";
inline constexpr std::string_view kRevisionNumberNotHead =
    "revision number does not extend the active head";
inline constexpr std::string_view kCommandIdsInvalid = "revision command identifiers are invalid";
inline constexpr std::string_view kMigrationContractInvalid =
    "migration revision contract is invalid";
inline constexpr std::string_view kEnvelopeMismatch = "project key envelope does not match project";
inline constexpr std::string_view kMigrationEnvelopeMismatch =
    "migration project key envelope does not match project";
inline constexpr std::string_view kMigrationArtifactMetadataInvalid =
    "migration artifact metadata is invalid";
inline constexpr std::string_view kMigrationSourceCountInvalid =
    "migration source count is invalid";
inline constexpr std::string_view kMigrationItemIdInvalid = "migration item identifier is invalid";
inline constexpr std::string_view kMigrationItemsStartPending =
    "new migration items must start pending";
inline constexpr std::string_view kMigrationItemSourceInvalid = "migration item source is invalid";
inline constexpr std::string_view kMigrationItemRecoveryRefInvalid =
    "migration item recovery reference is invalid";
inline constexpr std::string_view kMigrationItemEvidenceMissing =
    "migration item disposition evidence is missing";
inline constexpr std::string_view kRecoveryReferenceInvalid = "recovery reference is invalid";
}  // namespace msg

class StoreError {
 public:
  // No details.
  static StoreError make(StoreErrorKind kind, std::string_view message);
  // Replaces the details (always a JSON object) and returns the error.
  [[nodiscard]] StoreError with_details(nlohmann::json details) &&;
  [[nodiscard]] StoreError with_details(nlohmann::json details) const&;

  [[nodiscard]] StoreErrorKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& message() const noexcept { return message_; }
  [[nodiscard]] const std::optional<nlohmann::json>& details() const noexcept { return details_; }

  // A detail by key, when present.
  [[nodiscard]] const nlohmann::json* detail(std::string_view key) const;

 private:
  StoreError(StoreErrorKind kind, std::string_view message) : kind_(kind), message_(message) {}

  StoreErrorKind kind_;
  std::string message_;
  std::optional<nlohmann::json> details_;
};

template <class T>
using StoreResult = Expected<T, StoreError>;

// A failure of the database layer. `code` is the (extended) SQLite result code,
// or 0 for failures that carry none: no row where one was required, a column
// of the wrong type, an unrecognised stored text, and the like.
struct DbError {
  int code = 0;
  std::string text;
};

template <class T>
using DbResult = Expected<T, DbError>;

// Classifies a database failure by its result code: 26 and the CORRUPT family
// are integrity errors, everything else is "local store error".
[[nodiscard]] StoreError store_error_from_sqlite(const DbError& error);
// A pool failure: "pool_timeout" when its text says "timed out" in any case.
[[nodiscard]] StoreError store_error_from_pool(std::string_view pool_error_text);
[[nodiscard]] StoreError repository_conflict(std::string_view reason);
[[nodiscard]] StoreError migration_conflict(std::string_view reason);

[[nodiscard]] StoreResult<void> map_sqlite_result(const DbResult<void>& result);
[[nodiscard]] StoreResult<std::int64_t> map_sqlite_changes(const DbResult<std::int64_t>& result);
// The result of writing a revision's ordered command identifiers as JSON text.
template <class E>
[[nodiscard]] StoreResult<std::string> map_command_ids_error(Expected<std::string, E> result) {
  if (!result)
    return unexpected(StoreError::make(StoreErrorKind::Invalid, msg::kCommandIdsInvalid));
  return std::move(*result);
}

// The "sqlite_code" name of a result code, as store_error_from_sqlite reports it.
[[nodiscard]] std::string_view sqlite_code_name(int code) noexcept;

}  // namespace vk::store
