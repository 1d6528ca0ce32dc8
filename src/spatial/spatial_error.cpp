/*
 * Turns an error code into its two fixed texts, packs both into the JSON object a rejected command
 * answers with, and folds store failures into the same codes. The two text switches name every
 * enumerator and have no default, so the return after each is reached only by a value outside the
 * enumeration, which then reads as an integrity failure.
 */
#include "spatial/spatial_error.hpp"

namespace vk::spatial {

std::string_view SpatialError::code_text() const noexcept {
  switch (code_) {
    case SpatialErrorCode::Locked:
      return "LOCKED";
    case SpatialErrorCode::Conflict:
      return "CONFLICT";
    case SpatialErrorCode::Validation:
      return "VALIDATION";
    case SpatialErrorCode::Integrity:
      return "INTEGRITY";
    case SpatialErrorCode::RecoveryFailed:
      return "RECOVERY_FAILED";
  }
  return "INTEGRITY";
}

std::string_view SpatialError::message() const noexcept {
  switch (code_) {
    case SpatialErrorCode::Locked:
      return "spatial repository is locked";
    case SpatialErrorCode::Conflict:
      return "spatial repository conflict";
    case SpatialErrorCode::Validation:
      return "spatial repository request is invalid";
    case SpatialErrorCode::Integrity:
      return "spatial repository integrity check failed";
    case SpatialErrorCode::RecoveryFailed:
      return "spatial repository recovery failed";
  }
  return "spatial repository integrity check failed";
}

// The ordered JSON type keeps insertion order, so swapping the two assignments would change the
// text sent.
nlohmann::ordered_json serialize_spatial_error(SpatialError error) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["code"] = error.code_text();
  value["message"] = error.message();
  return value;
}

SpatialError spatial_error_from_store(const store::StoreError& error) noexcept {
  switch (error.kind()) {
    case store::StoreErrorKind::Invalid:
    case store::StoreErrorKind::NotFound:
      return SpatialError(SpatialErrorCode::Validation);
    case store::StoreErrorKind::Conflict:
      return SpatialError(SpatialErrorCode::Conflict);
    case store::StoreErrorKind::Integrity:
    case store::StoreErrorKind::Internal:
      // Leaves the switch for the shared return, so a kind without a case also ends as Integrity.
      // Locked and RecoveryFailed never come from this mapping.
      break;
  }
  return SpatialError(SpatialErrorCode::Integrity);
}

}  // namespace vk::spatial
