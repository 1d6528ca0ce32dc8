/*
 * Turns database result codes, pool error texts and conflict reasons into StoreError values: a
 * kind, a fixed sentence and a small JSON object of details. A database failure is first named by
 * sqlite_code_name, and that name alone decides whether store_error_from_sqlite reports Integrity
 * or Internal. The two map functions pass a success through and send a failure down that same
 * path. The text of a DbError is dropped on the way, so only the name of its code survives.
 */
#include "store/store_error.hpp"

#include <algorithm>
#include <cctype>

namespace vk::store {

StoreError StoreError::make(StoreErrorKind kind, std::string_view message) {
  return StoreError(kind, message);
}

StoreError StoreError::with_details(nlohmann::json details) && {
  details_ = std::move(details);
  return std::move(*this);
}

StoreError StoreError::with_details(nlohmann::json details) const& {
  StoreError copy = *this;
  copy.details_ = std::move(details);
  return copy;
}

// The pointer leads into this error's own details, so it must not be used once they are replaced
// or the error is destroyed.
const nlohmann::json* StoreError::detail(std::string_view key) const {
  if (!details_ || !details_->is_object()) return nullptr;
  auto it = details_->find(key);
  return it == details_->end() ? nullptr : &*it;
}

std::string_view sqlite_code_name(int code) noexcept {
  // Extended codes are compared whole, except the CORRUPT family, which must
  // always read as an integrity failure.
  if ((code & 0xff) == 11) return "SQLITE_CORRUPT";
  // 267 (256 + 11) was caught above, but 2067 (8 * 256 + 19) matches no case here and reads as
  // "OTHER", not as "SQLITE_CONSTRAINT".
  switch (code) {
    case 26:
      return "SQLITE_NOTADB";
    case 14:
      return "SQLITE_CANTOPEN";
    case 5:
      return "SQLITE_BUSY";
    case 6:
      return "SQLITE_LOCKED";
    case 13:
      return "SQLITE_FULL";
    case 10:
      return "SQLITE_IOERR";
    case 3:
      return "SQLITE_PERM";
    case 8:
      return "SQLITE_READONLY";
    case 23:
      return "SQLITE_AUTH";
    case 19:
      return "SQLITE_CONSTRAINT";
    default:
      return "OTHER";
  }
}

StoreError store_error_from_sqlite(const DbError& error) {
  const std::string_view name = error.code == 0 ? "OTHER" : sqlite_code_name(error.code);
  const bool integrity = name == "SQLITE_NOTADB" || name == "SQLITE_CORRUPT";
  return StoreError::make(integrity ? StoreErrorKind::Integrity : StoreErrorKind::Internal,
                          integrity ? msg::kIntegrity : msg::kLocalStore)
      .with_details({{"sqlite_code", name}});
}

StoreError store_error_from_pool(std::string_view pool_error_text) {
  std::string lowered(pool_error_text);
  // Folds A to Z only, so the match does not depend on the locale: "Timed Out" becomes "timed
  // out".
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) {
    return static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  });
  const bool timeout = lowered.find("timed out") != std::string::npos;
  return StoreError::make(StoreErrorKind::Internal, msg::kPool)
      .with_details({{"pool_kind", timeout ? "pool_timeout" : "pool_error"}});
}

StoreError repository_conflict(std::string_view reason) {
  return StoreError::make(StoreErrorKind::Conflict, msg::kRepositoryConflict)
      .with_details({{"kind", reason}});
}

StoreError migration_conflict(std::string_view reason) {
  return StoreError::make(StoreErrorKind::Conflict, msg::kMigrationConflict)
      .with_details({{"kind", reason}});
}

StoreResult<void> map_sqlite_result(const DbResult<void>& result) {
  if (!result) return unexpected(store_error_from_sqlite(result.error()));
  return {};
}

StoreResult<std::int64_t> map_sqlite_changes(const DbResult<std::int64_t>& result) {
  if (!result) return unexpected(store_error_from_sqlite(result.error()));
  return *result;
}

}  // namespace vk::store
